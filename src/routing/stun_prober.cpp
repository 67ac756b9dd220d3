/*
 * Learns the node's public IPv4 address by sending STUN binding requests over UDP, at once and
 * then on a fixed schedule. Each round tries the configured servers in order and stops at the
 * first that answers; the result is stored under a lock that readers share. One probe resolves the
 * server, sends a request from a fresh connected socket, waits for a datagram, the deadline or a
 * stop, and decodes the reply. The random transaction ID links the two halves: the request carries
 * it and the parser accepts only a reply that echoes it.
 */
#include "routing/stun_prober.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/comma_list.h"
#include "base/json/gofmt.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/resolve.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tavelo::routing {

namespace {

// recv cuts a longer datagram to this size, and the parser then sees only the bytes that fit.
constexpr size_t kReadBufferLen = 1500;
constexpr size_t kAttrHeaderLen = 4;

// Reads in network byte order. The span index is unchecked, so the caller must already know that
// at + 1 is within it.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

// The order matters: the CRC is taken over the finished header, so type, length, cookie and ID
// must all be in place before it is computed.
std::array<uint8_t, stunBindingRequestLen> buildStunBindingRequest(const StunTransactionID& tid) {
  std::array<uint8_t, stunBindingRequestLen> req{};
  put16(&req[0], stunMsgTypeBindingRequest);
  // The length field counts only what follows the header, here one attribute with its own 4-byte
  // header. It includes FINGERPRINT although the CRC does not cover that attribute.
  put16(&req[2], kAttrHeaderLen + stunFingerprintAttrLen);
  put32(&req[4], stunMagicCookie);
  std::memcpy(&req[8], tid.data(), tid.size());
  put16(&req[stunHeaderLen], stunAttrFingerprint);
  put16(&req[stunHeaderLen + 2], stunFingerprintAttrLen);
  // The CRC covers the message up to the FINGERPRINT attribute, its own header excluded
  // (RFC 5389 15.5); servers drop a request whose CRC also covers that header.
  boost::crc_32_type crc;
  crc.process_bytes(req.data(), stunHeaderLen);
  put32(&req[stunHeaderLen + kAttrHeaderLen], crc.checksum() ^ stunFingerprintXor);
  return req;
}

// Checks run from cheap identity to content: the size check makes the fixed header reads valid,
// and cookie and ID are compared before the type, so a type error is reported only for a reply to
// this request. The first XOR-MAPPED-ADDRESS decides the result, good or bad; other attributes are
// skipped.
Result<StunMappedAddress> parseStunBindingResponse(std::span<const uint8_t> resp,
                                                   const StunTransactionID& tid) {
  if (resp.size() < stunHeaderLen) return fail(fmt::format("response too short: {}", resp.size()));
  if (get32(resp, 4) != stunMagicCookie) return fail("magic cookie mismatch");
  if (!std::equal(tid.begin(), tid.end(), resp.begin() + 8)) {
    return fail("transaction id mismatch");
  }
  if (const uint16_t type = get16(resp, 0); type != stunMsgTypeBindingSuccess) {
    return fail(fmt::format("not BindingSuccess: 0x{:04x}", type));
  }
  const size_t end = stunHeaderLen + size_t{get16(resp, 2)};
  if (end > resp.size()) return fail("body length exceeds packet");

  // Unsigned sizes that never wrap: lengths are at most 0xFFFF, so every sum stays small, and
  // the loop compares sums instead of subtracting.
  for (size_t off = stunHeaderLen; off + 8 <= end;) {
    const uint16_t type = get16(resp, off);
    const size_t len = get16(resp, off + 2);
    // Attributes start on 4-byte boundaries but carry their unpadded length: a length of 5 gives
    // (5 + 3) & ~3 = 8, so the next attribute begins 4 + 8 = 12 bytes on.
    const size_t padded = (len + 3) & ~size_t{3};
    if (off + kAttrHeaderLen + len > resp.size()) return fail("attribute body exceeds packet");
    if (type == stunAttrXorMapped) {
      // Must precede the reads below, which index into the body without checks.
      if (len < stunXorMappedIPv4BodyLen) return fail("attribute too short");
      auto v = resp.subspan(off + kAttrHeaderLen, len);
      if (v[0] != 0) return fail("xor-mapped first byte not zero");
      if (v[1] != 1) return fail(fmt::format("only ipv4 supported (got family={})", v[1]));
      // The port is masked with the cookie's upper 16 bits, 0x2112: 0xA147 on the wire becomes
      // 0x8055, port 32853. The address is masked with the whole cookie.
      const uint16_t port = get16(v, 2) ^ static_cast<uint16_t>(stunMagicCookie >> 16);
      const uint32_t addr = get32(v, 4) ^ stunMagicCookie;
      auto ip =
          base::IPAddr::V4({static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                            static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
      return StunMappedAddress{ip.ToString(), port};
    }
    off += kAttrHeaderLen + padded;
  }
  return fail("no XOR-MAPPED-ADDRESS in response");
}

std::vector<std::string> splitSTUNList(std::string_view text) { return base::ParseList(text); }

// An empty port after the colon means the default port. Error texts quote the input as given,
// before trimming.
Result<StunHost> parseStunHost(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const std::string quoted = base::GoQuote(text);
  auto split = base::SplitHostPort(trimmed);
  if (!split) return fail(split.error(), "invalid STUN server address " + quoted);
  auto [host, port_text] = *split;
  if (host.empty()) return fail("STUN server address " + quoted + " has no host");
  StunHost out{std::string(host), stunDefaultPort};
  if (port_text.empty()) return out;
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A number such as 70000 fits in unsigned, so from_chars accepts it; it is recast here to give
  // the same error as one too large for unsigned. Text such as "80x" stops before the end and
  // falls through to the syntax error.
  if (ec == std::errc() && ptr == port_text.data() + port_text.size() && port > 0xFFFF) {
    ec = std::errc::result_out_of_range;
  }
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("STUN server {} has invalid port: parsing {}: value out of range",
                            quoted, base::GoQuote(port_text)));
  }
  if (ec != std::errc() || ptr != port_text.data() + port_text.size()) {
    return fail(fmt::format("STUN server {} has invalid port: parsing {}: invalid syntax", quoted,
                            base::GoQuote(port_text)));
  }
  out.port = static_cast<uint16_t>(port);
  return out;
}

// The order of servers is the order of preference. The logger is used without a null check, so it
// must be given.
stunProber::stunProber(std::vector<std::string> servers, std::chrono::milliseconds timeout,
                       base::StructuredLogger* log, base::RandomSource& random)
    : servers_(std::move(servers)), timeout_(timeout), log_(log), random_(random) {}

// Returns a copy, so the caller holds nothing that a later probe could change once the lock is
// gone.
std::string stunProber::PublicIP() const {
  std::shared_lock lock(mu_);
  return public_ip_;
}

// Blocks until a stop is requested, or returns at once without servers. The interval must be
// positive, since the catch-up loop advances by it: with 60 s, a probe that starts at 60 and ends
// at 185 moves the next tick to 240.
void stunProber::Run(std::stop_token ctx, std::chrono::nanoseconds interval) {
  if (servers_.empty()) return;
  probeOnce(ctx);
  // Ticks keep their schedule however long a probe takes; missed ticks are not made up.
  auto next = std::chrono::steady_clock::now() + interval;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
      // tick or a stop ends it.
      if (cv.wait_until(lock, ctx, next, [] { return false; }) || ctx.stop_requested()) return;
    }
    probeOnce(ctx);
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
  }
}

// A failed round leaves the last known address and its time in place and changes only the error
// text. The lock is taken after the network work, so readers never wait for a probe.
void stunProber::probeOnce(std::stop_token ctx) {
  for (const auto& server : servers_) {
    if (ctx.stop_requested()) return;
    auto ip = probeOne(ctx, server);
    if (ctx.stop_requested()) return;  // shutting down: an interrupted probe is no failure
    if (ip) {
      log_->Info("stun_probe_success", {{"server", server}, {"public_ip", *ip}});
      std::unique_lock lock(mu_);
      public_ip_ = *ip;
      last_error_.clear();
      last_at_ = std::chrono::system_clock::now();
      return;
    }
    log_->Info("stun_probe_failed", {{"server", server}, {"error", ip.error()}});
    std::unique_lock lock(mu_);
    last_error_ = ip.error().message();
  }
}

Result<std::string> stunProber::probeOne(std::stop_token ctx, const std::string& server) {
  auto hp = parseStunHost(server);
  if (!hp) return std::unexpected(hp.error());

  // IPv4 only: the address learned is the node's public IPv4 address.
  auto dial_fail = [&](const std::string& why) { return fail("dial " + server + ": " + why); };
  // A stop does not interrupt this lookup; it takes effect once the wait for the reply begins.
  auto addrs = base::ResolveHost(hp->host, timeout_);
  if (!addrs) return dial_fail(addrs.error().message());
  std::optional<base::IPAddr> v4;
  for (const auto& a : *addrs) {
    if (a.Unmap().Is4()) {
      v4 = a.Unmap();
      break;
    }
  }
  if (!v4) return dial_fail("no suitable address found");

  // Connected, so the kernel drops datagrams from any other source.
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return dial_fail(base::ErrnoText(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hp->port);
  const auto b = v4->As4();
  std::memcpy(&to.sin_addr, b.data(), b.size());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    return dial_fail(base::ErrnoText(errno));
  }
  sockaddr_in local{};
  socklen_t local_len = sizeof(local);
  // Connecting is what made the kernel pick a local port, so it can be read only from here on.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) < 0) {
    return dial_fail(base::ErrnoText(errno));
  }
  const uint16_t local_port = ntohs(local.sin_port);

  StunTransactionID tid;
  if (auto r = random_.Fill(tid); !r) return fail(r.error(), "random");
  const auto req = buildStunBindingRequest(tid);
  if (::send(sock.get(), req.data(), req.size(), 0) < 0)
    return fail("write: " + base::ErrnoText(errno));

  // The wait ends on a datagram, the deadline or the task's stop.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail("read: " + base::ErrnoText(errno));
  // If the stop came earlier, the callback runs right here and the poll returns immediately.
  // Declared after the eventfd, it is destroyed first, so it cannot write to a closed descriptor.
  std::stop_callback on_stop(ctx, [fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });
  // Counted from after the send, so time spent resolving the name does not shorten the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::array<uint8_t, kReadBufferLen> buf;
  ssize_t n = -1;
  for (;;) {
    // Tried before each poll and again after it. The socket's poll flags need no check, because
    // recv yields either the datagram or the pending error, such as a refused port. An empty
    // datagram also ends the loop and fails in the parser as too short.
    n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail("read: " + base::ErrnoText(errno));
    }
    // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("read: i/o timeout");
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return fail("read: " + base::ErrnoText(errno));
    }
    if (fds[1].revents != 0) return fail("read: operation canceled");
  }

  auto mapped = parseStunBindingResponse({buf.data(), static_cast<size_t>(n)}, tid);
  if (!mapped) return std::unexpected(mapped.error());
  // The mapped port is this socket's port as the server saw it; a difference means a NAT
  // rewrote it.
  if (mapped->port != local_port) {
    log_->Info("stun_reflexive_port_mismatch",
               {{"reported_port", mapped->port}, {"local_port", local_port}});
  }
  return mapped->ip;
}

}  // namespace tavelo::routing
