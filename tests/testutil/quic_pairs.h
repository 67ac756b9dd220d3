// Real QUIC connections over loopback for tests: a mesh CA, a listening endpoint and as many
// dialled/accepted connection pairs as a test asks for. Header only: for test folders that
// link the dataplane library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "dataplane/conn/quic_endpoint.h"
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

  // `client_cn`, when given, is the common name of the dialling side's certificate
  // ("node-client" otherwise).
  ConnPair Pair(const std::string& client_cn = "") {
    dataplane::QuicConfig q;
    q.initial_packet_size = 1433;
    dataplane::TlsConfig tls = client_tls_;
    if (!client_cn.empty()) {
      auto leaf = pki_.MakeLeaf("pairs_" + client_cn, ca_, MeshNode("/CN=" + client_cn));
      auto ctls = dataplane::clientTLSConfig({ca_.cert, leaf.cert, leaf.key});
      EXPECT_TRUE(ctls);
      tls = *ctls;
    }
    auto ep = dataplane::NewEndpoint(loop_, &tls, q);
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
