// Real QUIC connections over loopback for tests: a mesh CA, a listening endpoint and as many
// dialled/accepted connection pairs as a test asks for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "dataplane/mesh_pki.h"
#include "dataplane/quic/quic_endpoint.h"

namespace tavelo::dataplane::testing {

struct ConnPair {
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> server;
};

class QuicPairs {
 public:
  QuicPairs() {
    ca_ = pki_.MakeCA("mesh");
    auto server = pki_.MakeLeaf(ca_, "pairs_server", "/CN=node-server");
    auto client = pki_.MakeLeaf(ca_, "pairs_client", "/CN=node-client");
    auto stls = serverTLSConfig({ca_, server.cert, server.key});
    auto ctls = clientTLSConfig({ca_, client.cert, client.key});
    EXPECT_TRUE(stls && ctls);
    client_tls_ = *ctls;
    QuicConfig q;
    q.initial_packet_size = 1433;
    auto ep = NewEndpoint(loop_, &*stls, q);
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
  }

  ConnPair Pair() {
    QuicConfig q;
    q.initial_packet_size = 1433;
    auto ep = NewEndpoint(loop_, &client_tls_, q);
    auto c = (*ep)->Dial({}, listener_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    auto s = listener_->Accept();
    EXPECT_TRUE(s.has_value());
    return {*c, *s};
  }

  MeshPki& pki() { return pki_; }
  const std::string& ca() const { return ca_; }

 private:
  QuicLoop loop_;  // first: outlives the listener and every connection of the pairs
  MeshPki pki_;
  std::string ca_;
  TlsConfig client_tls_;
  std::unique_ptr<QuicListener> listener_;
};

}  // namespace tavelo::dataplane::testing
