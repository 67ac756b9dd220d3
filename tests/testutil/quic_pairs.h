// Real QUIC connections over loopback for tests: a mesh CA, a listening endpoint and as many
// dialled/accepted connection pairs as a test asks for. Header only: for test folders that
// link the dataplane library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "dataplane/quic/quic_endpoint.h"
#include "testutil/test_pki.h"

namespace tavelo::testing {

struct ConnPair {
  std::shared_ptr<dataplane::QuicConnection> client;
  std::shared_ptr<dataplane::QuicConnection> server;
};

class QuicPairs {
 public:
  QuicPairs() {
    ca_ = pki_.MakeCA("mesh");
    auto server = pki_.MakeLeaf("pairs_server", ca_, MeshNode("/CN=node-server"));
    auto client = pki_.MakeLeaf("pairs_client", ca_, MeshNode("/CN=node-client"));
    auto stls = dataplane::serverTLSConfig({ca_.cert, server.cert, server.key});
    auto ctls = dataplane::clientTLSConfig({ca_.cert, client.cert, client.key});
    EXPECT_TRUE(stls && ctls);
    client_tls_ = *ctls;
    dataplane::QuicConfig q;
    q.initial_packet_size = 1433;
    auto ep = dataplane::NewEndpoint(loop_, &*stls, q);
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
  }

  ConnPair Pair() {
    dataplane::QuicConfig q;
    q.initial_packet_size = 1433;
    auto ep = dataplane::NewEndpoint(loop_, &client_tls_, q);
    auto c = (*ep)->Dial({}, listener_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    auto s = listener_->Accept();
    EXPECT_TRUE(s.has_value());
    return {*c, *s};
  }

  TestPki& pki() { return pki_; }
  const CertFiles& ca() const { return ca_; }

 private:
  dataplane::QuicLoop loop_;  // first: outlives the listener and every connection of the pairs
  TestPki pki_;
  CertFiles ca_;
  dataplane::TlsConfig client_tls_;
  std::unique_ptr<dataplane::QuicListener> listener_;
};

}  // namespace tavelo::testing
