// The coalescer reads every packet a peer sends before it reaches the TUN device: whatever
// the bytes, what it writes must be exactly the packets it was given (the kernel
// segmenting each merged packet back gives the originals), each once, each TCP flow in
// its order, and every other packet in its place among those between its addresses.
//
// Input: a flag byte (bit 0: give TCP-looking records valid checksums first, so that
// merges happen), then records of a 2-byte length and that many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "dataplane/tun/tcp_coalesce.h"
#include "dataplane/tun/tcp_segments.h"

using namespace tavelo::dataplane;

namespace {

std::vector<uint8_t> AddressKey(const std::vector<uint8_t>& p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return {p.begin() + 12, p.begin() + 20};
  if (p.size() >= 40 && p[0] >> 4 == 6) return {p.begin() + 8, p.begin() + 40};
  return {};
}

// Addresses and ports of a TCP packet (unfragmented IPv4, IPv6 without extension
// headers); empty for anything else.
std::vector<uint8_t> FlowKey(const std::vector<uint8_t>& p) {
  size_t l4 = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6 && (p[6] & 0x1f) == 0 && p[7] == 0) {
    l4 = size_t(p[0] & 0x0f) * 4;
  } else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6) {
    l4 = 40;
  }
  if (l4 < 20 || p.size() < l4 + 4) return {};
  auto key = AddressKey(p);
  key.insert(key.end(), p.begin() + l4, p.begin() + l4 + 4);
  return key;
}

void MakeChecksumsValid(std::vector<uint8_t>& p) {
  size_t ip_len = 0;
  if (p.size() >= 20 && p[0] == 0x45) ip_len = 20;
  if (p.size() >= 40 && p[0] >> 4 == 6) ip_len = 40;
  if (ip_len == 0 || p.size() < ip_len + 20) return;
  if (ip_len == 20) {
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
  } else {
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
  }
  testing::FixChecksums(p, ip_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fix = data[0] & 1;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 1; at + 2 <= size;) {
    size_t n = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]), size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + n);
    if (fix) MakeChecksumsValid(packets.back());
    at += 2 + n;
  }
  std::vector<std::span<const uint8_t>> in(packets.begin(), packets.end());
  TcpCoalescer co;
  auto out = co.Coalesce(in);

  std::vector<bool> used(packets.size(), false);
  std::vector<size_t> order;  // input index of every packet written, in writing order
  for (const auto& o : out) {
    auto segs = testing::SegmentGso(o.vnet, o.bytes);
    if (!segs) std::abort();
    if (o.vnet.gso_type == kVnetGsoNone) {
      // Passed through untouched: one of the inputs itself.
      size_t i = 0;
      while (i < in.size() &&
             (used[i] || in[i].data() != o.bytes.data() || in[i].size() != o.bytes.size())) {
        ++i;  // empty inputs share one pointer
      }
      if (i == in.size()) std::abort();
      used[i] = true;
      order.push_back(i);
      continue;
    }
    if (segs->size() < 2 || o.bytes.size() > TcpCoalescer::kMaxMerged) std::abort();
    size_t from = 0;
    for (const auto& s : *segs) {
      size_t i = from;
      while (i < packets.size() && (used[i] || packets[i] != s)) ++i;
      if (i == packets.size()) std::abort();
      used[i] = true;
      order.push_back(i);
      from = i + 1;
    }
  }
  for (bool u : used) {
    if (!u) std::abort();
  }
  // Within a TCP flow the order stays. Any other packet between two addresses keeps its
  // place among all packets between them.
  std::map<std::vector<uint8_t>, size_t> flow_last, other_last, any_last;
  for (size_t i : order) {
    auto addrs = AddressKey(packets[i]);
    if (addrs.empty()) continue;
    auto flow = FlowKey(packets[i]);
    if (auto o = other_last.find(addrs); o != other_last.end() && o->second > i) std::abort();
    if (flow.empty()) {
      if (auto a = any_last.find(addrs); a != any_last.end() && a->second > i) std::abort();
      other_last[addrs] = i;
    } else {
      if (auto f = flow_last.find(flow); f != flow_last.end() && f->second > i) std::abort();
      flow_last[flow] = i;
    }
    any_last[addrs] = std::max(any_last[addrs], i);
  }
  return 0;
}
