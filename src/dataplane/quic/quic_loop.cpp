// The QUIC I/O loop and its UDP sockets: the one place that reads from the network.
#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/net/host_port.h"
#include "dataplane/quic/quic_io.h"

namespace tavelo::dataplane {

namespace {

// Batches read without waiting after each wake-up: one wake-up per burst, and other
// sockets of the loop get their turn after that many.
constexpr int kDrainBurst = 8;

// Receive and send buffer of every socket.
constexpr int kSocketBuffer = 4 << 20;

// UDP GSO: the segments and the payload bytes one message may carry (the kernel's
// UDP_MAX_SEGMENTS and what fits an IPv4 or IPv6 datagram, with room to spare).
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65000;

// The receive buffer of a socket, cut into the slots one recvmmsg fills: without receive
// offload a slot holds one datagram, with it a run of up to 64 (the kernel's
// UDP_MAX_SEGMENTS), so fewer, larger slots. A slot has more room than any packet of ours or
// of a QUIC peer; a longer datagram or run is cut, so it is dropped.
constexpr size_t kRxBufferSize = 128 << 10;
constexpr size_t kRxSlotSize = 4096;
constexpr size_t kRxGroSlotSize = 64 << 10;
constexpr size_t kRxSlots = kRxBufferSize / kRxSlotSize;
constexpr size_t kRxGroSlots = kRxBufferSize / kRxGroSlotSize;
// Datagrams one read can bring.
constexpr size_t kRxMaxDatagrams = std::max(kRxSlots, kRxGroSlots* kGsoMaxSegments);

// The receiving half of one socket. Empty datagrams are never handed on: ngtcp2 asserts on
// a zero-length packet, and anyone can send one.
struct UdpReader : std::enable_shared_from_this<UdpReader> {
  UdpReader(std::shared_ptr<UdpSocket> s, PacketHandler handler, RefusedHandler refused)
      : socket(std::move(s)),
        on_packets(std::move(handler)),
        on_refused(std::move(refused)),
        slots(socket->gro ? kRxGroSlots : kRxSlots),
        slot_size(socket->gro ? kRxGroSlotSize : kRxSlotSize),
        buf(new uint8_t[kRxBufferSize]) {}

  void Wait() {
    socket->sock.async_wait(
        udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted || !self->socket->sock.is_open()) {
            return;
          }
          self->Drain();
          self->Wait();
        });
  }

  // Reads what is queued, a batch per system call, until the socket is empty.
  void Drain() {
    for (int i = 0; i < kDrainBurst; ++i) {
      if (!ReadBatch()) return;
    }
  }

  // False once nothing more is queued (or the socket failed).
  bool ReadBatch() {
    std::array<mmsghdr, kRxSlots> msgs{};
    std::array<iovec, kRxSlots> iov{};
    union Control {
      cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kRxGroSlots> control{};
    for (size_t i = 0; i < slots; ++i) {
      iov[i] = {buf.get() + i * slot_size, slot_size};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_name = from[i].data();
      h.msg_namelen = static_cast<socklen_t>(from[i].capacity());
      if (socket->gro) {
        h.msg_control = control[i].buf;
        h.msg_controllen = sizeof control[i].buf;
      }
    }
    int n =
        ::recvmmsg(socket->fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) return true;
    // A connected socket reports an ICMP refusal once, as the read's error.
    if (n < 0 && errno == ECONNREFUSED) {
      if (on_refused) on_refused();
      return true;
    }
    if (n <= 0) return false;
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
      const auto& h = msgs[i].msg_hdr;
      if (msgs[i].msg_len == 0 || (h.msg_flags & MSG_TRUNC)) continue;
      from[i].resize(h.msg_namelen);
      // A coalesced run goes on as the datagrams it was made of, in order.
      const uint8_t* data = buf.get() + i * slot_size;
      const size_t len = msgs[i].msg_len;
      const size_t segment = std::min(GroSegmentSize(h), len);
      for (size_t off = 0; off < len; off += segment) {
        batch[count++] = {data + off, std::min(segment, len - off), from[i]};
      }
    }
    if (count > 0) on_packets(std::span<const RxDatagram>(batch.data(), count));
    return static_cast<size_t>(n) == slots;
  }

  // The size of each datagram of a coalesced run; the whole length means a single datagram.
  static size_t GroSegmentSize(const msghdr& h) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) return static_cast<size_t>(size);
      }
    }
    return SIZE_MAX;
  }

  std::shared_ptr<UdpSocket> socket;
  PacketHandler on_packets;
  RefusedHandler on_refused;
  const size_t slots;
  const size_t slot_size;
  // Left uninitialised: a socket of a quiet connection touches only the pages of the slots
  // it has filled, so each dialled connection costs no zeroing and little memory.
  std::unique_ptr<uint8_t[]> buf;
  std::array<udp::endpoint, kRxSlots> from;
  std::array<RxDatagram, kRxMaxDatagrams> batch;
};

}  // namespace

QuicLoop::QuicLoop() {
  // Before any handshake made through this loop (see the header).
  ::unsetenv("SSLKEYLOGFILE");
  io_ = std::make_unique<Io>();
}

QuicLoop::~QuicLoop() = default;

QuicLoop::Io::Io()
    : guard_(asio::make_work_guard(context_)), thread_([this](std::stop_token stop) {
        std::stop_callback on_stop(stop, [this] { context_.stop(); });
        context_.run();
      }) {}

QuicLoop::Io::~Io() { guard_.reset(); }

std::string EndpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<udp::endpoint> ResolveAddress(asio::io_context& io, const std::string& address) {
  auto hp = base::SplitHostPort(address, base::HostPortRule::kLastColon);
  if (!hp) return fail(fmt::format("address {}: missing port", address));
  std::string host(hp->first);
  std::string port(hp->second);
  boost::system::error_code ec;
  if (host.empty()) host = "0.0.0.0";
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
      return fail(fmt::format("address {}: invalid port", address));
    }
    return udp::endpoint(addr, static_cast<uint16_t>(p));
  }
  udp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

void UdpSocket::SendTo(const uint8_t* data, size_t len, const udp::endpoint& to) const {
  // A full send buffer loses the packet; QUIC recovers it like any other loss.
  (void)::sendto(fd, data, len, MSG_DONTWAIT, to.data(), to.size());
}

size_t GsoRunEnd(const TxBatch& batch, size_t begin) {
  const size_t size = batch.len[begin];
  size_t total = size;
  size_t end = begin + 1;
  while (end < batch.count && end - begin < kGsoMaxSegments && batch.len[end] <= size &&
         total + batch.len[end] <= kGsoMaxBytes) {
    total += batch.len[end];
    if (batch.len[end++] < size) break;  // a shorter packet can only end a run
  }
  return end;
}

void UdpSocket::SendBatch(const TxBatch& batch, const udp::endpoint& to) const {
  std::array<mmsghdr, TxBatch::kSlots> msgs{};
  std::array<iovec, TxBatch::kSlots> iov{};
  std::array<size_t, TxBatch::kSlots> first{};  // each message's first slot
  union Control {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, TxBatch::kSlots> control{};
  const bool use_gso = gso.load(std::memory_order_relaxed);
  size_t count = 0;
  for (size_t i = 0; i < batch.count;) {
    const size_t end = use_gso ? GsoRunEnd(batch, i) : i + 1;
    for (size_t k = i; k < end; ++k) iov[k] = {const_cast<uint8_t*>(batch.Slot(k)), batch.len[k]};
    msghdr& h = msgs[count].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov[i];
    h.msg_iovlen = end - i;
    if (end - i > 1) {
      h.msg_control = control[count].buf;
      h.msg_controllen = sizeof control[count].buf;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(batch.len[i]);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    first[count++] = i;
    i = end;
  }
  size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && msgs[done].msg_hdr.msg_controllen != 0 &&
        (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The message refused was a GSO run. EIO: the device cannot checksum it, so none
      // will go; otherwise only this run was out of bounds (a probe beyond the path's
      // MTU). Either way its packets go one by one.
      if (errno == EIO) gso.store(false, std::memory_order_relaxed);
      const msghdr& h = msgs[done].msg_hdr;
      for (size_t k = 0; k < h.msg_iovlen; ++k)
        SendTo(batch.Slot(first[done] + k), batch.len[first[done] + k], to);
      ++done;
      continue;
    }
    // A full send buffer loses the rest; QUIC recovers them like any other loss.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Result<std::shared_ptr<UdpSocket>> OpenSocket(asio::io_context& io, const udp::endpoint& bind) {
  auto s = std::make_shared<UdpSocket>(io);
  boost::system::error_code ec;
  s->sock.open(bind.protocol(), ec);
  if (!ec) s->sock.bind(bind, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return fail(fmt::format("listen udp {}: {}", EndpointText(bind), ec.message()));
  // Room for the bursts that arrive while the loop runs another connection or timer, and
  // for a send quantum and more: an overflow here is a loss that shrinks the congestion
  // window. As root the system's limit does not apply; otherwise the kernel caps the size.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    int size = kSocketBuffer;
    if (::setsockopt(s->sock.native_handle(), SOL_SOCKET, force, &size, sizeof size) != 0) {
      (void)::setsockopt(s->sock.native_handle(), SOL_SOCKET, plain, &size, sizeof size);
    }
  }
  // Runs that left a peer as one GSO message then cross our stack as one, too.
  int on = 1;
  s->gro = ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  s->local = s->sock.local_endpoint(ec);
  s->fd = s->sock.native_handle();
  return s;
}

void ReadUdp(std::shared_ptr<UdpSocket> socket, PacketHandler on_packets,
             RefusedHandler on_refused) {
  std::make_shared<UdpReader>(std::move(socket), std::move(on_packets), std::move(on_refused))
      ->Wait();
}

}  // namespace tavelo::dataplane
