/*
 * Tests the QUIC layer between mesh nodes: TLS settings built from certificate files, endpoints
 * that listen or dial, and the connections, streams and datagrams on top. The fixture creates a CA
 * with a server and a client leaf, and its helpers turn them into a listener and a connected pair.
 * TLS settings refer to file paths, and the files are read again for each handshake, so tests
 * change identity or trust by rewriting files under a live listener. Refusals are checked by their
 * error texts and by an accept queue that stays empty.
 */
#include "dataplane/conn/quic_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/mesh_cert_files.h"
#include "testutil/quic_pairs.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using tavelo::testing::CertFiles;
using tavelo::testing::MeshNode;
using tavelo::testing::TestPki;
using ::testing::HasSubstr;

using tavelo::testing::Bytes;

// The larger initial packet leaves room for the datagrams of more than 1373 bytes that one test
// requires, and the 10 s limit bounds a handshake that gets no answer. Idle timeout and keep-alive
// stay at their defaults unless a test sets them.
QuicConfig TestQuic() {
  QuicConfig q;
  q.initial_packet_size = 1433;
  q.handshake_idle_timeout = std::chrono::seconds(10);
  return q;
}

// A mesh CA with a server and a client leaf, and a listening endpoint.
class QuicEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = pki_.MakeCA("mesh");
    server_ = pki_.MakeLeaf("server", ca_, MeshNode("/CN=node-server"));
    client_ = pki_.MakeLeaf("client", ca_, MeshNode("/CN=node-client"));
  }

  // Paths, not contents: a test that overwrites one of these files changes what later handshakes
  // present or trust. The CA file is shared by both sides.
  MeshTLSFiles ServerFiles() const { return {ca_.cert, server_.cert, server_.key}; }
  MeshTLSFiles ClientFiles() const { return {ca_.cert, client_.cert, client_.key}; }

  // Port 0 lets the system choose a free port, which Dial then takes from the listener's Address.
  // The endpoint object goes away on return while the listener stays in use.
  std::unique_ptr<QuicListener> Listen(const TlsConfig& tls) {
    auto ep = NewEndpoint(loop_, &tls, TestQuic());
    EXPECT_TRUE(ep.has_value());
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return std::move(*l);
  }

  // Returns the result unchecked because several tests expect the dial to fail.
  Result<std::shared_ptr<QuicConnection>> Dial(const TlsConfig& tls, const QuicListener& l) {
    auto ep = NewEndpoint(loop_, &tls, TestQuic());
    return (*ep)->Dial({}, l.Address());
  }

  // Dials and accepts one connection under the standard mesh settings.
  std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>> Connect(
      QuicListener& l) {
    // The dial completes before anything calls Accept, so the listener finishes handshakes by
    // itself and queues the connection. The pair holds the client end first, then the server end.
    auto client_tls = clientTLSConfig(ClientFiles());
    EXPECT_TRUE(client_tls.has_value());
    auto c = Dial(*client_tls, l);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    auto s = l.Accept();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return {*c, *s};
  }

  QuicLoop loop_;  // first: outlives every listener and connection of a test
  TestPki pki_;
  CertFiles ca_;
  CertFiles server_, client_;
};

TEST_F(QuicEndpointTest, ExporterGivesEqualBytesOnBothEnds) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  auto l = Listen(*tls);
  auto [c1, s1] = Connect(*l);
  auto [c2, s2] = Connect(*l);
  std::string ctx = "TAVELO-hybrid-context";
  std::span<const uint8_t> ctxb(reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size());
  // Both ends derive these bytes from the secrets of their TLS session, so nothing is sent. Label,
  // context and length must match on both sides; another session or another label gives different
  // bytes, as the checks below show.
  auto a = c1->ExportKeyingMaterial("TAVELO-hybrid-binding", ctxb, 32);
  auto b = s1->ExportKeyingMaterial("TAVELO-hybrid-binding", ctxb, 32);
  auto other = c2->ExportKeyingMaterial("TAVELO-hybrid-binding", ctxb, 32);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other) << "each TLS session has its own exporter secret";
  auto other_label = c1->ExportKeyingMaterial("other-label", ctxb, 32);
  EXPECT_NE(*a, *other_label);
}

TEST_F(QuicEndpointTest, MutualTLSStateDatagramsAndStreams) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto l = Listen(*tls);
  auto [client, server] = Connect(*l);

  auto cs = client->State();
  auto ss = server->State();
  EXPECT_EQ(cs.tls_version, 772);
  EXPECT_EQ(cs.alpn, "TAVELO");
  ASSERT_FALSE(cs.peer_certificates.empty());
  EXPECT_EQ(cs.peer_certificates[0].common_name, "node-server");
  ASSERT_FALSE(ss.peer_certificates.empty());
  EXPECT_EQ(ss.peer_certificates[0].common_name, "node-client");
  EXPECT_EQ(ss.peer_certificates[0].issuer_common_name, "mesh");
  EXPECT_EQ(server->RemoteAddress(), client->LocalAddress().replace(0, 7, "127.0.0.1"));

  // Full-size datagrams both ways: payloads are not shaped down to 1200 bytes.
  std::vector<uint8_t> big(client->MaxDatagramSize(), 0xab);
  ASSERT_GT(big.size(), 1373u);
  ASSERT_TRUE(SendDatagram(client.get(), big).has_value());
  auto got = ReceiveDatagram({}, server.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(server->SendDatagram(Bytes("pong")).has_value());
  auto back = client->ReceiveDatagram();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Bytes("pong"));
  // One byte above the maximum is refused by the call itself; a datagram is not split.
  std::vector<uint8_t> too_big(client->MaxDatagramSize() + 1);
  EXPECT_FALSE(client->SendDatagram(too_big).has_value());

  // A stream with FIN each way, larger than one flow-control window.
  auto cstream = client->OpenStreamSync();
  ASSERT_TRUE(cstream.has_value());
  std::vector<uint8_t> payload(3 << 20);
  // The pattern steps by 7 modulo 256 (byte 37 is 259 - 256 = 3) and repeats only after 256 bytes,
  // so lost or misplaced pieces of other lengths show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // Runs on its own thread because 3 MiB exceed the flow-control window: the write cannot finish
  // until the loop below has read part of it.
  std::jthread writer([&] {
    ASSERT_TRUE((*cstream)->Write(payload).has_value());
    (*cstream)->Close();
  });
  auto sstream = server->AcceptStream();
  ASSERT_TRUE(sstream.has_value());
  std::vector<uint8_t> received;
  std::array<uint8_t, 65536> buf;
  for (;;) {
    auto n = (*sstream)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Zero bytes is the writer's end of stream, not an error. Without this exit the loop would
    // never stop.
    if (*n == 0) break;
    received.insert(received.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  EXPECT_EQ(received, payload);
  // The client has already ended its sending side, yet the other direction still works: each side
  // of a stream is closed separately.
  ASSERT_TRUE((*sstream)->Write(Bytes("done")).has_value());
  (*sstream)->Close();
  std::array<uint8_t, 4> four;
  ASSERT_TRUE((*cstream)->ReadFull(four).has_value());
  EXPECT_EQ(std::string(four.begin(), four.end()), "done");
  auto eof = (*cstream)->Read(buf);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);
}

TEST_F(QuicEndpointTest, CloseCodeAndReasonReachTheFarSide) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto l = Listen(*tls);
  auto [client, server] = Connect(*l);
  server->CloseWithError(0, "rate limited");
  // Blocks until the close arrives, so the checks that follow need no wait of their own. The
  // received error carries the code in hex and the reason text.
  auto r = client->ReceiveDatagram();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Application error 0x0 (remote): rate limited");
  auto info = client->Closed();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->remote);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "rate limited");
  EXPECT_FALSE(client->Alive());
  // The closing side is dead at once as well, and sending on it returns an error.
  EXPECT_FALSE(server->Alive());
  EXPECT_FALSE(server->SendDatagram(Bytes("x")).has_value());
}

TEST_F(QuicEndpointTest, StopTokenInterruptsWaits) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto l = Listen(*tls);
  auto [client, server] = Connect(*l);
  std::stop_source stop;
  // The stop may come before the wait begins or during it, and both must end the wait with an
  // error. Nothing is ever sent or dialled that could end it otherwise.
  std::jthread canceller([&] { stop.request_stop(); });
  auto r = server->ReceiveDatagram(stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  std::stop_source stop2;
  std::jthread canceller2([&] { stop2.request_stop(); });
  EXPECT_FALSE(l->Accept(stop2.get_token()).has_value());
}

// Handshakes that mesh TLS must refuse.
TEST_F(QuicEndpointTest, RefusedHandshakes) {
  // The leaves below each have one flaw: an issuer the other side does not trust, no common name,
  // a common name of blanks, no subject alternative name, or one for a different host.
  auto foreign_ca = pki_.MakeCA("foreign");
  auto foreign_leaf = pki_.MakeLeaf("foreign_leaf", foreign_ca, MeshNode("/CN=node-foreign"));
  auto blank = pki_.MakeLeaf("blank", ca_, MeshNode("/O=mesh"));
  auto spaces = pki_.MakeLeaf("spaces", ca_, MeshNode("/CN=  "));
  auto no_san = pki_.MakeLeaf("nosan", ca_, MeshNode("/CN=node-nosan", ""));
  auto other_name = pki_.MakeLeaf("othername", ca_, MeshNode("/CN=node-other", "DNS:example.org"));

  struct Case {
    std::string name;
    MeshTLSFiles server;
    MeshTLSFiles client;
    // Empty means the client keeps the ALPN that its settings come with.
    std::vector<std::string> client_alpn;
  };
  std::vector<Case> cases = {
      {"client under a foreign CA", ServerFiles(), {ca_.cert, foreign_leaf.cert, foreign_leaf.key}},
      {"server under a foreign CA", {ca_.cert, foreign_leaf.cert, foreign_leaf.key}, ClientFiles()},
      {"client trusts only a foreign CA",
       ServerFiles(),
       {foreign_ca.cert, client_.cert, client_.key}},
      {"client certificate without a name", ServerFiles(), {ca_.cert, blank.cert, blank.key}},
      {"client certificate with a blank name", ServerFiles(), {ca_.cert, spaces.cert, spaces.key}},
      {"server certificate without a SAN", {ca_.cert, no_san.cert, no_san.key}, ClientFiles()},
      {"server certificate for another name",
       {ca_.cert, other_name.cert, other_name.key},
       ClientFiles()},
      {"client offering another ALPN", ServerFiles(), ClientFiles(), {"OTHER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stls = serverTLSConfig(c.server);
    // Building the settings succeeds even with a flawed certificate, so the refusal has to come
    // from the handshake itself.
    ASSERT_TRUE(stls.has_value()) << stls.error().message();
    auto ctls = clientTLSConfig(c.client);
    ASSERT_TRUE(ctls.has_value()) << ctls.error().message();
    if (!c.client_alpn.empty()) ctls->alpn = c.client_alpn;
    auto l = Listen(*stls);
    // The dial must fail even where it is the server that rejects the client. Success therefore
    // means that the server has accepted the client's certificate, not merely that the client is
    // satisfied with the server's.
    auto conn = Dial(*ctls, *l);
    EXPECT_FALSE(conn.has_value()) << "handshake should fail";
    if (!conn) {
      EXPECT_THAT(conn.error().message(), HasSubstr("CRYPTO_ERROR"));
    }
    // Nothing reaches the accept queue.
    std::stop_source stop;
    // With an empty queue Accept would wait forever, so another thread stops it shortly after. A
    // connection that had slipped through would be returned instead and fail the check.
    std::jthread canceller([&] {
      std::this_thread::yield();
      stop.request_stop();
    });
    auto accepted = l->Accept(stop.get_token());
    EXPECT_FALSE(accepted.has_value());
  }
}

TEST_F(QuicEndpointTest, CertificateFilesAreReadAgainForEveryHandshake) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto ctls = clientTLSConfig(ClientFiles());
  ASSERT_TRUE(ctls.has_value());
  auto l = Listen(*tls);
  {
    auto c = Dial(*ctls, *l);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->State().peer_certificates.at(0).common_name, "node-server");
  }
  // The common names differ from the first pair, so each side's view of its peer tells which files
  // the handshake used.
  auto renewed_server = pki_.MakeLeaf("server2", ca_, MeshNode("/CN=node-server-renewed"));
  auto renewed_client = pki_.MakeLeaf("client2", ca_, MeshNode("/CN=node-client-renewed"));
  // Both settings objects and the listener stay as they are; only the file contents change. No
  // handshake runs between the copies, so their order does not matter in this test.
  std::filesystem::copy_file(renewed_server.cert, server_.cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed_server.key, server_.key,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed_client.cert, client_.cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed_client.key, client_.key,
                             std::filesystem::copy_options::overwrite_existing);
  auto c = Dial(*ctls, *l);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->State().peer_certificates.at(0).common_name, "node-server-renewed");
  // The queue still holds the server end of the first dial, made before the renewal. It has to be
  // taken out first to reach the connection with the renewed client certificate.
  auto first = l->Accept();
  auto second = l->Accept();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)->State().peer_certificates.at(0).common_name, "node-client-renewed");

  // A server certificate file that cannot be read fails that handshake only.
  std::filesystem::remove(server_.key);
  EXPECT_FALSE(Dial(*ctls, *l).has_value());
}

// A renewal replaces the key, then the certificate. Handshakes on both sides read the pair
// meanwhile (the credential reload every handshake makes, plus real handshakes) and must
// never see a new key beside the old certificate.
TEST_F(QuicEndpointTest, RenewalsNeverPairANewKeyWithAnOldCertificate) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto ctls = clientTLSConfig(ClientFiles());
  ASSERT_TRUE(ctls.has_value());
  auto l = Listen(*tls);
  // The second pair carries the same node name and is signed by the same CA, so a handshake is
  // valid with either pair and can fail only on a mixed one.
  const std::vector<CertFiles> servers = {
      server_, pki_.MakeLeaf("server2", ca_, MeshNode("/CN=node-server"))};
  const std::vector<CertFiles> clients = {
      client_, pki_.MakeLeaf("client2", ca_, MeshNode("/CN=node-client"))};
  // The contents are read up front because the renewals below overwrite the files of entry 0,
  // which are the live ones.
  const std::vector<std::pair<std::string, std::string>> server_pems = {
      {tavelo::testing::ReadFile(servers[0].cert), tavelo::testing::ReadFile(servers[0].key)},
      {tavelo::testing::ReadFile(servers[1].cert), tavelo::testing::ReadFile(servers[1].key)}};
  const std::vector<std::pair<std::string, std::string>> client_pems = {
      {tavelo::testing::ReadFile(clients[0].cert), tavelo::testing::ReadFile(clients[0].key)},
      {tavelo::testing::ReadFile(clients[1].cert), tavelo::testing::ReadFile(clients[1].key)}};

  std::atomic<bool> renewing{true};
  std::atomic<int> reload_failures{0}, reloads{0};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  // Called from the reader threads and the dialer, hence the lock. Five messages are enough to
  // explain a failure without flooding the output.
  auto note = [&](const std::string& e) {
    std::lock_guard lock(errors_mu);
    if (errors.size() < 5) errors.push_back(e);
  };
  std::vector<std::jthread> readers;
  for (const TlsConfig* cfg : {&*tls, &*ctls}) {
    // The pointer is captured by value since it changes with each turn of the loop, while the
    // counters and the flag are shared by reference.
    readers.emplace_back([&, cfg] {
      while (renewing) {
        auto r = cfg->reload();
        ++reloads;
        if (!r) {
          ++reload_failures;
          note(r.error().message());
        }
      }
    });
  }
  // A plain int is enough: the dialer thread alone writes it, and it is read only after that
  // thread has been joined.
  int dial_failures = 0;
  std::jthread dialer([&] {
    while (renewing) {
      auto c = Dial(*ctls, *l);
      if (!c) {
        ++dial_failures;
        note(c.error().message());
        continue;
      }
      // Takes the server end out of the queue after each successful dial, so connections do not
      // pile up over the run.
      if (auto s = l->Accept(); !s) note(s.error().message());
    }
  });
  constexpr int kRenewals = 400;
  for (int i = 0; i < kRenewals; ++i) {
    // Alternates between the pairs. Round 0 writes the pair already in place and round 1 the
    // other, so from then on each renewal changes both the key and the certificate.
    const auto& sp = server_pems[size_t(i % 2)];
    const auto& cp = client_pems[size_t(i % 2)];
    ASSERT_TRUE(core::WriteMeshCertPair(server_.cert, sp.first, server_.key, sp.second));
    ASSERT_TRUE(core::WriteMeshCertPair(client_.cert, cp.first, client_.key, cp.second));
  }
  // The flag has to fall before the joins. The threads watch only this flag and not their stop
  // tokens, so clearing the vector first would wait forever.
  renewing = false;
  readers.clear();
  dialer.join();
  // Guards against an empty success: zero failures mean something only if the readers really ran
  // alongside the renewals.
  EXPECT_GT(reloads, kRenewals);
  EXPECT_EQ(reload_failures, 0) << ::testing::PrintToString(errors);
  EXPECT_EQ(dial_failures, 0) << ::testing::PrintToString(errors);
}

TEST_F(QuicEndpointTest, ServerTakesANewCAAtItsNextHandshake) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto l = Listen(*tls);
  auto new_ca = pki_.MakeCA("rotated");
  auto leaf = pki_.MakeLeaf("rotated_client", new_ca, MeshNode("/CN=node-rotated"));
  // The client trusts the mesh CA, so it accepts the server; what fails at first is the server's
  // check of a leaf signed by the new CA.
  auto ctls = clientTLSConfig({ca_.cert, leaf.cert, leaf.key});
  ASSERT_TRUE(ctls.has_value());
  EXPECT_FALSE(Dial(*ctls, *l).has_value()) << "the old CA does not know the client";
  // Server trusts both CAs now.
  tavelo::testing::WriteFile(
      ca_.cert, tavelo::testing::ReadFile(ca_.cert) + tavelo::testing::ReadFile(new_ca.cert));
  // The same settings and listener are used again. The old CA stays in the bundle because the
  // client still needs it to verify the server, whose certificate has not changed.
  auto c = Dial(*ctls, *l);
  EXPECT_TRUE(c.has_value()) << c.error().message();
}

TEST(QuicTLSFilesTest, SettingErrors) {
  TestPki pki;
  auto ca = pki.MakeCA("mesh");
  auto leaf = pki.MakeLeaf("leaf", ca, MeshNode("/CN=node-1"));
  auto no_certs = pki.Path("empty.pem");
  // The file exists and can be read but holds no certificate, which gives a different error from a
  // missing path.
  tavelo::testing::WriteFile(no_certs, "not a certificate\n");
  struct Case {
    std::string ca, cert, key, want;
  };
  std::vector<Case> cases = {
      {"", leaf.cert, leaf.key, "tls file paths are required"},
      {ca.cert, "", leaf.key, "tls file paths are required"},
      {ca.cert, leaf.cert, "", "tls file paths are required"},
      {no_certs, leaf.cert, leaf.key, "failed to load ca certs"},
      {ca.cert, pki.Path("missing.pem"), leaf.key, "open " + pki.Path("missing.pem").string()},
  };
  for (const auto& c : cases) {
    // Server and client settings go through the same table, so both must report the same cause. An
    // empty path is reported before any file is opened, and a file that cannot be opened is named
    // in the message.
    auto s = NewServerTLSConfigFromFiles("TAVELO", c.ca, c.cert, c.key);
    auto cl = NewClientTLSConfigFromFiles("TAVELO", c.ca, c.cert, c.key);
    ASSERT_FALSE(s.has_value());
    ASSERT_FALSE(cl.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
    EXPECT_THAT(cl.error().message(), HasSubstr(c.want));
  }
  // These helpers check for empty paths themselves and answer with a text of their own, not the
  // one from the table above.
  auto empty = serverTLSConfig({ca.cert, "", leaf.key});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "quic requires mesh ca cert, mesh cert, and mesh key");
  EXPECT_EQ(clientTLSConfig({"", leaf.cert, leaf.key}).error().message(),
            "quic requires mesh ca cert, mesh cert, and mesh key");

  QuicLoop loop;
  // From here on, null or empty arguments must come back as errors instead of crashing. The absent
  // QUIC settings are legal, as the successful NewEndpoint call below shows.
  EXPECT_EQ(NewEndpoint(loop, nullptr, std::nullopt).error().message(), "tls config is nil");
  auto tls = NewServerTLSConfigFromFiles("TAVELO", ca.cert, leaf.cert, leaf.key);
  ASSERT_TRUE(tls.has_value());
  auto ep = NewEndpoint(loop, &*tls, std::nullopt);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ((*ep)->Listen("").error().message(), "address is empty");
  EXPECT_EQ((*ep)->Dial({}, "").error().message(), "address is empty");
  EXPECT_EQ(SendDatagram(nullptr, {}).error().message(), "connection is nil");
  EXPECT_EQ(ReceiveDatagram({}, nullptr).error().message(), "connection is nil");
}

TEST_F(QuicEndpointTest, DialToAClosedPortIsRefusedWithoutWaitingForTheTimeout) {
  auto tls = clientTLSConfig(ClientFiles());
  ASSERT_TRUE(tls.has_value());
  auto ep = NewEndpoint(loop_, &*tls, TestQuic());
  ASSERT_TRUE(ep.has_value());
  const std::string address = "127.0.0.1:" + std::to_string(tavelo::testing::FreePort());
  auto c = (*ep)->Dial({}, address);
  ASSERT_FALSE(c.has_value());
  // The system reports the closed UDP port on the socket, and that error ends the dial. The text
  // tells it apart from a timeout, which the settings would allow only after 10 s.
  EXPECT_EQ(c.error().message(), "read udp " + address + ": connection refused");
}

TEST_F(QuicEndpointTest, PeerIdentityCheck) {
  auto tls = serverTLSConfig(ServerFiles());
  ASSERT_TRUE(tls.has_value());
  auto l = Listen(*tls);
  auto [client, server] = Connect(*l);
  struct Case {
    std::string expected;
    std::string error;
  };
  // The name must match exactly: case and trailing blanks count. An empty expected name means that
  // the caller has no expectation, so any peer passes.
  std::vector<Case> cases = {
      {"node-server", ""},
      {"", ""},
      {"Node-Server", "peer identity mismatch: expected Node-Server, got node-server"},
      {"node-server ", "peer identity mismatch: expected node-server , got node-server"},
  };
  for (const auto& c : cases) {
    auto r = verifyPeerCertificateIdentity(client.get(), c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.expected;
    } else {
      ASSERT_FALSE(r.has_value()) << c.expected;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Without a connection there is no name to compare, and the check reports success whatever name
  // is expected.
  EXPECT_TRUE(verifyPeerCertificateIdentity(nullptr, "x").has_value());
}

}  // namespace
}  // namespace tavelo::dataplane

namespace tavelo::dataplane {
namespace {

// TLS secrets never reach a key log file, even when the environment names one. Runs in a
// child process so that the TLS library meets the variable before any handshake.
TEST(QuicKeyLogTest, HandshakesWriteNoKeyLog) {
  // In this style the child process starts the test program afresh instead of going on from a
  // fork, so nothing in the TLS library has been initialised by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tavelo::testing::TempDir dir;
  auto keylog = (dir / "keys.log").string();
  // The exit code tells the outcomes apart: 2 if the handshake itself failed, 1 if the variable is
  // still set or the file exists, 0 otherwise. The inner block closes the connections before the
  // check, so anything written while closing counts as well.
  EXPECT_EXIT(
      {
        ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
        {
          tavelo::testing::QuicPairs pairs;
          auto pair = pairs.Pair();
          if (!pair.client || !pair.server) std::_Exit(2);
        }
        bool clean = ::getenv("SSLKEYLOGFILE") == nullptr && !std::filesystem::exists(keylog);
        std::_Exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelo::dataplane

namespace tavelo::dataplane {
namespace {

// Keep-alive holds a quiet connection open past its idle timeout; without it both ends
// close it on their own. Short periods here; the mesh values are 15 s and 120 s.
TEST_F(QuicEndpointTest, KeepAliveAndIdleTimeout) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  // The empty period is zero and stands for no keep-alive.
  for (const auto& c : {Case{std::chrono::milliseconds(200), true}, Case{{}, false}}) {
    SCOPED_TRACE(c.keep_alive.count());
    QuicConfig q = TestQuic();
    // A 200 ms keep-alive fits five times into this 1 s limit, and the 3 s wait below is three
    // times the limit. Both outcomes therefore have a wide margin on a slow machine.
    q.max_idle_timeout = std::chrono::milliseconds(1000);
    q.keep_alive_period = c.keep_alive;
    auto stls = serverTLSConfig(ServerFiles());
    auto ctls = clientTLSConfig(ClientFiles());
    ASSERT_TRUE(stls && ctls);
    // Both ends get the same limits, so each can time out without being told by the other.
    auto l = (*NewEndpoint(loop_, &*stls, q))->Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto client = (*NewEndpoint(loop_, &*ctls, q))->Dial({}, (*l)->Address());
    ASSERT_TRUE(client.has_value());
    auto server = (*l)->Accept();
    ASSERT_TRUE(server.has_value());
    // Returns true as soon as the connection is closed and false once the time has passed, so the
    // open case takes the full 3 s.
    bool closed = (*client)->WaitClosed(std::chrono::milliseconds(3000));
    EXPECT_EQ(closed, !c.stays_open);
    if (closed) {
      EXPECT_EQ((*client)->Closed()->message, "timeout: no recent network activity");
      // The server runs its own idle timer, which may expire a little later than the client's, so
      // its end is waited for rather than checked at once.
      EXPECT_TRUE((*server)->WaitClosed(std::chrono::seconds(3)));
    } else {
      EXPECT_TRUE((*server)->Alive());
    }
  }
}

}  // namespace
}  // namespace tavelo::dataplane
