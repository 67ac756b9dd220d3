/*
 * Decodes the fixed header and first question of a query, and encodes replies through a builder
 * that appends to a single string. The parsing functions check the length before they read and
 * return an error for short or malformed input. The builder writes the header with zero counts,
 * expects the question before the answers, and fills in the answer count when Finish moves the
 * string out. The free functions below join the two halves, parsing where they are given raw bytes
 * and then running the builder in that order.
 */
#include "dns/dns_message.h"

namespace tavelo::dns {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameLen = 255;
constexpr int kMaxPointers = 10;

// Reads big-endian, so bytes 01 2C give 300. There is no bounds check here; the caller must
// already know that off + 1 lies inside the message.
uint16_t Get16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}

// Reads the name at `off`; `end` is set to the first byte after it in the message.
Result<std::string> ReadName(std::span<const uint8_t> m, size_t off, size_t& end) {
  std::string name;
  size_t pos = off;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    // Checked on each pass, because a compression pointer can send pos anywhere, even beyond the
    // message.
    if (pos >= m.size()) return fail("insufficient data for calculated length type");
    uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return fail("insufficient data for calculated length type");
      // Caps the jumps, so pointers that refer to each other in a circle end in an error and not
      // in an endless loop.
      if (++pointers > kMaxPointers) return fail("too many pointers (>10)");
      // Only the first jump fixes end: the next field follows this two-byte pointer, wherever the
      // rest of the name is read from.
      if (!jumped) end = pos + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12, just
      // after the header.
      pos = static_cast<size_t>((len & 0x3F) << 8 | m[pos + 1]);
      continue;
    }
    // The top bits 01 and 10 are neither a length nor a pointer. Past this test len is at most 63.
    if (len & 0xC0) return fail("invalid pointer");
    if (len == 0) {
      if (!jumped) end = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size()) return fail("insufficient data for calculated length type");
    name.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    name.push_back('.');
    // Counts the text form with its dots, so it also bounds a name stitched together through
    // pointers.
    if (name.size() > kMaxNameLen) return fail("segment length too long");
    pos += 1 + len;
  }
  if (name.empty()) name = ".";
  return name;
}

}  // namespace

Result<DNSHeader> ParseDNSHeader(std::span<const uint8_t> m) {
  if (m.size() < kHeaderLen) return fail("parsing/packing of this type isn't available yet");
  DNSHeader h;
  h.id = Get16(m, 0);
  h.flags = Get16(m, 2);
  h.qdcount = Get16(m, 4);
  h.ancount = Get16(m, 6);
  h.nscount = Get16(m, 8);
  h.arcount = Get16(m, 10);
  return h;
}

Result<DNSQuestion> ParseFirstQuestion(std::span<const uint8_t> m) {
  auto h = ParseDNSHeader(m);
  if (!h) return std::unexpected(h.error());
  // Tested before reading, since bytes after the header are not a question when the count is zero.
  if (h->qdcount == 0) return fail("parsing/packing of this section has completed");
  size_t end = 0;
  auto name = ReadName(m, kHeaderLen, end);
  if (!name) return std::unexpected(name.error());
  // Type and class take four bytes; a message that ends exactly after them passes.
  if (end + 4 > m.size()) return fail("insufficient data for base length type");
  return DNSQuestion{std::move(*name), Get16(m, end), Get16(m, end + 2)};
}

DNSReplyBuilder::DNSReplyBuilder(const DNSHeader& q, uint8_t rcode) {
  // A query with flags 0x0100 refused with rcode 5 gets 0x8585: the three fixed bits, the copied
  // RD bit and the rcode in the low four bits.
  uint16_t flags = 0x8000 | 0x0400 | 0x0080 | (q.flags & 0x0100) | (rcode & 0xF);
  out_.reserve(512);
  U16(q.id);
  U16(flags);
  U16(0);  // counts are filled in by Finish
  U16(0);
  U16(0);
  U16(0);
}

void DNSReplyBuilder::U16(uint16_t v) {
  out_.push_back(static_cast<char>(v >> 8));
  out_.push_back(static_cast<char>(v & 0xFF));
}

void DNSReplyBuilder::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v & 0xFFFF));
}

Result<> DNSReplyBuilder::Name(std::string_view name) {
  // The empty test must come first, as back() on an empty view is undefined.
  if (name.empty() || name.back() != '.')
    return fail("name is not in canonical format (it must end with a .)");
  if (name.size() > kMaxNameLen) return fail("segment length too long");
  if (name == ".") {
    out_.push_back('\0');
    return {};
  }
  // Check every label before writing, so a failure leaves nothing half-written.
  for (size_t begin = 0, i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    // At a dot, i - begin is the label's length, so 63 passes and 64 fails. In "a..b." the second
    // dot has i == begin and fails as an empty label.
    if (i - begin >= 64) return fail("segment length too long");
    if (i == begin) return fail("zero length segment");
    begin = i + 1;
  }
  for (size_t begin = 0; begin < name.size();) {
    std::string_view suffix = name.substr(begin);
    for (const auto& [s, off] : suffixes_) {
      if (s == suffix) {
        U16(static_cast<uint16_t>(0xC000 | off));
        return {};
      }
    }
    // A pointer holds only 14 bits of offset, so a label starting beyond 0x3FFF is written but not
    // remembered as a target.
    if (out_.size() <= 0x3FFF) suffixes_.emplace_back(suffix, out_.size());
    size_t dot = name.find('.', begin);
    out_.push_back(static_cast<char>(dot - begin));
    out_.append(name.substr(begin, dot - begin));
    begin = dot + 1;
  }
  out_.push_back('\0');
  return {};
}

Result<> DNSReplyBuilder::Question(const DNSQuestion& q) {
  if (auto r = Name(q.name); !r) return r;
  U16(q.type);
  U16(q.cls);
  // Sets the question count to 1 only once the name has been accepted; a rejected question leaves
  // both the count and the body untouched.
  out_[4] = 0;
  out_[5] = 1;
  return {};
}

Result<> DNSReplyBuilder::ResourceHeader(std::string_view owner, uint16_t type, uint32_t ttl) {
  if (auto r = Name(owner); !r) return r;
  U16(type);
  U16(kClassIN);
  U32(ttl);
  return {};
}

Result<> DNSReplyBuilder::AnswerA(std::string_view owner, uint32_t ttl,
                                  std::array<uint8_t, 4> addr) {
  if (auto r = ResourceHeader(owner, kTypeA, ttl); !r) return r;
  U16(4);
  out_.append(reinterpret_cast<const char*>(addr.data()), 4);
  ++answers_;
  return {};
}

Result<> DNSReplyBuilder::AnswerAAAA(std::string_view owner, uint32_t ttl,
                                     const std::array<uint8_t, 16>& addr) {
  if (auto r = ResourceHeader(owner, kTypeAAAA, ttl); !r) return r;
  U16(16);
  out_.append(reinterpret_cast<const char*>(addr.data()), 16);
  ++answers_;
  return {};
}

Result<> DNSReplyBuilder::AnswerCNAME(std::string_view owner, uint32_t ttl,
                                      std::string_view target) {
  // Both marks are taken before the owner name, so a bad target can undo the whole record.
  size_t mark = out_.size();
  size_t marks = suffixes_.size();
  if (auto r = ResourceHeader(owner, kTypeCNAME, ttl); !r) return r;
  size_t len_at = out_.size();
  // Placeholder for the data length, which is known only after the target has been written and
  // perhaps compressed.
  U16(0);
  if (auto r = Name(target); !r) {
    out_.resize(mark);
    // The suffixes must be cut back along with the bytes, or later names could point at text that
    // is no longer there.
    suffixes_.resize(marks);
    return r;
  }
  // Leaves out the two length bytes themselves; a target that compresses to a single pointer gives
  // 2.
  uint16_t rdlen = static_cast<uint16_t>(out_.size() - len_at - 2);
  out_[len_at] = static_cast<char>(rdlen >> 8);
  out_[len_at + 1] = static_cast<char>(rdlen & 0xFF);
  ++answers_;
  return {};
}

std::string DNSReplyBuilder::Finish() && {
  out_[6] = static_cast<char>(answers_ >> 8);
  out_[7] = static_cast<char>(answers_ & 0xFF);
  return std::move(out_);
}

Result<bool> appendZoneAddressAnswer(DNSReplyBuilder& b, std::string_view owner, uint16_t qtype,
                                     const base::IPAddr& addr, uint32_t ttl) {
  if (qtype == kTypeA) {
    if (!addr.Is4() && !addr.Is4In6()) return false;
    if (auto r = b.AnswerA(owner, ttl, addr.Unmap().As4()); !r) return std::unexpected(r.error());
    return true;
  }
  if (qtype == kTypeAAAA) {
    if (!addr.Is6() || addr.Is4In6()) return false;
    if (auto r = b.AnswerAAAA(owner, ttl, addr.bytes()); !r) return std::unexpected(r.error());
    return true;
  }
  return false;
}

Result<std::string> buildDNSResponse(const DNSHeader& h, const DNSQuestion& q, uint8_t rcode,
                                     const std::optional<base::IPAddr>& addr, uint32_t ttl) {
  DNSReplyBuilder b(h, rcode);
  if (auto r = b.Question(q); !r) return std::unexpected(r.error());
  // An address of the wrong family is no error: the reply stays NOERROR with the question and zero
  // answers.
  if (rcode == kRcodeNoError && addr) {
    if (auto r = appendZoneAddressAnswer(b, q.name, q.type, *addr, ttl); !r)
      return std::unexpected(r.error());
  }
  return std::move(b).Finish();
}

Result<std::string> buildDNSResponseNotImplemented(std::span<const uint8_t> query) {
  auto h = ParseDNSHeader(query);
  if (!h) return std::unexpected(h.error());
  DNSReplyBuilder b(*h, kRcodeNotImp);
  auto q = ParseFirstQuestion(query);
  const bool echoed = q && b.Question(*q).has_value();
  std::string out = std::move(b).Finish();
  // The builder leaves the opcode zero, so it is merged in here. It sits in bits 3 to 6 of byte 2;
  // opcode 5 adds 0x28.
  out[2] = static_cast<char>(uint8_t(out[2]) | (h->opcode() << 3));
  if (!echoed) {  // header alone, counting no question
    out.resize(12);
    out[4] = out[5] = 0;
  }
  return out;
}

Result<std::string> buildDNSResponseHeaderRefused(std::span<const uint8_t> query) {
  auto h = ParseDNSHeader(query);
  if (!h) return std::unexpected(h.error());
  auto q = ParseFirstQuestion(query);
  if (!q) return std::unexpected(q.error());
  return buildDNSResponse(*h, *q, kRcodeRefused, std::nullopt, 0);
}

}  // namespace tavelo::dns
