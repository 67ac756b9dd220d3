// The STUN wire format without sockets: the Binding request bytes, every way a response is
// refused (in the order the checks run), the attribute walk, and the server text rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "routing/stun_prober.h"

namespace tavelo::routing {
namespace {

// Twelve different bytes, so a transaction id copied in the wrong order or at the wrong offset
// shows up in the byte comparison; they sit at offsets 8 to 19 of a message.
const StunTransactionID kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunRequest, BindingRequestBytesWithFingerprint) {
  // The CRC was computed independently (Python's binascii.crc32 over the 20 header bytes).
  const std::array<uint8_t, 28> want = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02,
                                        0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                                        0x80, 0x28, 0x00, 0x04, 0x5b, 0x20, 0xf9, 0xcc};
  // The length field is 8: it counts the FINGERPRINT attribute (4 header bytes and 4 value bytes)
  // but not the 20-byte header.
  EXPECT_EQ(buildStunBindingRequest(kTid), want);
}

// A response: header with `type`, `tid` and the body length, then the attributes as given
// (each already padded as the test wants it).
struct Attr {
  // Length field, value bytes and padding are set separately, so one entry can declare a length
  // that its bytes do not back. A `pad_to` below the value size would cut the value short, because
  // the unsigned sum given to resize wraps to a smaller size.
  uint16_t type;
  std::vector<uint8_t> value;
  size_t pad_to = 0;  // total value bytes written (value, then zeros); 0 = padded to 4
  int len = -1;       // length field; -1 = value size
};

// With the defaults this gives a well-formed success reply to kTid. `body_len` changes only the
// number in the header, never the bytes that follow, and -1 means the real body size; lengths are
// written as their low 16 bits.
std::vector<uint8_t> Response(std::vector<Attr> attrs, uint16_t type = stunMsgTypeBindingSuccess,
                              const StunTransactionID& tid = kTid, int body_len = -1,
                              uint32_t cookie = stunMagicCookie) {
  std::vector<uint8_t> body;
  for (const auto& a : attrs) {
    const size_t len = a.len >= 0 ? size_t(a.len) : a.value.size();
    body.insert(body.end(),
                {uint8_t(a.type >> 8), uint8_t(a.type), uint8_t(len >> 8), uint8_t(len)});
    body.insert(body.end(), a.value.begin(), a.value.end());
    // Rounds up to a multiple of 4: 6 bytes become 8, 1 becomes 4, and an empty value stays 0.
    const size_t total = a.pad_to ? a.pad_to : (a.value.size() + 3) / 4 * 4;
    body.resize(body.size() + (total - a.value.size()), 0);
  }
  const size_t blen = body_len >= 0 ? size_t(body_len) : body.size();
  std::vector<uint8_t> out = {uint8_t(type >> 8),   uint8_t(type),         uint8_t(blen >> 8),
                              uint8_t(blen),        uint8_t(cookie >> 24), uint8_t(cookie >> 16),
                              uint8_t(cookie >> 8), uint8_t(cookie)};
  out.insert(out.end(), tid.begin(), tid.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 198.51.100.7 port 443 as XOR-MAPPED-ADDRESS carries it.
const Attr kXorMapped = {stunAttrXorMapped, {0x00, 0x01, 0x20, 0xA9, 0xE7, 0x21, 0xC0, 0x45}};
// The value is not computed from the message: the same four bytes go into responses with different
// contents, and the walk is still expected to find the address behind them.
const Attr kFingerprint = {stunAttrFingerprint, {0xde, 0xad, 0xbe, 0xef}};
const Attr kSoftware = {0x8022, {'c', 'o', 't', 'u', 'r', 'n'}};  // 6 bytes, padded to 8
const Attr kOddUnknown = {0x7777, {0x01}};                        // 1 byte, padded to 4
// The same address and port as kXorMapped but without the XOR, so a result alone cannot tell which
// attribute was read; the "only MAPPED-ADDRESS" refusal settles that this one is not accepted.
const Attr kMapped = {0x0001, {0x00, 0x01, 0x01, 0xbb, 198, 51, 100, 7}};

TEST(StunResponse, AttributeWalkFindsTheMappedAddress) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
  };
  // Padding matters to the walk: after the 6 bytes of kSoftware it must advance 8, or it would
  // take the two zero bytes for the start of the next attribute.
  const Case cases[] = {
      {"alone", {kXorMapped}},
      {"after FINGERPRINT", {kFingerprint, kXorMapped}},
      {"after SOFTWARE of odd length", {kSoftware, kXorMapped}},
      {"after an unknown 1-byte attribute", {kOddUnknown, kMapped, kXorMapped}},
      {"after an unknown empty attribute", {{0x7001, {}}, kXorMapped}},
      {"first of two", {kXorMapped, kSoftware, kFingerprint}},
  };
  for (const auto& c : cases) {
    auto r = parseStunBindingResponse(Response(c.attrs), kTid);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The port is 0x20A9 xor 0x2112 (the cookie's upper half) = 0x01BB = 443; the address is
    // 0xE721C045 xor 0x2112A442 = 0xC6336407.
    EXPECT_EQ(r->ip, "198.51.100.7") << c.name;
    EXPECT_EQ(r->port, 443) << c.name;
  }
}

TEST(StunResponse, CoturnReplyDecodes) {
  // A reply of Debian's coturn 4.6.1 on loopback: XOR-MAPPED-ADDRESS, MAPPED-ADDRESS,
  // RESPONSE-ORIGIN, SOFTWARE and FINGERPRINT.
  const std::string hex =
      "010100442112a442f1e8b8d74ea192bdbb79303e00200008000186e15e12a443000100080001a7f37f0000"
      "01802b0008000155957f00000180220014436f7475726e2d342e362e312027476f7273742780280004ab04"
      "9c03";
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), 0, 16));
  StunTransactionID tid;
  // The id comes from the reply itself, since the parser refuses any other; this test therefore
  // exercises the decoding, not the id check. The port bytes 0x86E1 xor 0x2112 give 0xA7F3 =
  // 42995.
  std::copy(bytes.begin() + 8, bytes.begin() + 20, tid.begin());
  auto r = parseStunBindingResponse(bytes, tid);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ip, "127.0.0.1");
  EXPECT_EQ(r->port, 42995);
}

// Several cases carry two defects at once, and the expected message shows which check comes first.
// Moving a check in the parser changes these results even if each check still works.
TEST(StunResponse, RefusalsInCheckOrder) {
  StunTransactionID other = kTid;
  // Only the last byte differs, so a comparison that stopped before the twelfth byte would miss
  // it.
  other[11] ^= 0xff;
  auto truncated = Response({kXorMapped});
  // One byte less than the fixed header.
  truncated.resize(19);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // kXorMapped alone makes a 12-byte body, so a declared 13 is just one too many. The last case
  // declares 0 while the attribute is present: the walk must end at the declared length, not at
  // the end of the datagram.
  const Case cases[] = {
      {"empty", {}, "response too short: 0"},
      {"19 bytes", truncated, "response too short: 19"},
      {"cookie before transaction id",
       Response({kXorMapped}, stunMsgTypeBindingSuccess, other, -1, 0x2112A443),
       "magic cookie mismatch"},
      {"foreign transaction id with a valid address",
       Response({kXorMapped}, stunMsgTypeBindingSuccess, other), "transaction id mismatch"},
      {"transaction id before type", Response({kXorMapped}, 0x0111, other),
       "transaction id mismatch"},
      {"binding error response", Response({kXorMapped}, 0x0111), "not BindingSuccess: 0x0111"},
      {"type before body length", Response({kXorMapped}, 0x0001, kTid, 400),
       "not BindingSuccess: 0x0001"},
      {"body length beyond the datagram",
       Response({kXorMapped}, stunMsgTypeBindingSuccess, kTid, 13), "body length exceeds packet"},
      {"attribute beyond the datagram", Response({{0x8022, {1, 2, 3, 4}, 4, 0xFFFD}, kXorMapped}),
       "attribute body exceeds packet"},
      {"xor-mapped too short", Response({{stunAttrXorMapped, {0, 1, 0, 0}}}),
       "attribute too short"},
      {"xor-mapped reserved byte", Response({{stunAttrXorMapped, {1, 1, 0, 0, 0, 0, 0, 0}}}),
       "xor-mapped first byte not zero"},
      {"xor-mapped IPv6", Response({{stunAttrXorMapped, std::vector<uint8_t>(20, 0)}}),
       "only ipv4 supported (got family=0)"},
      {"xor-mapped family 2", Response({{stunAttrXorMapped, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}),
       "only ipv4 supported (got family=2)"},
      {"only MAPPED-ADDRESS", Response({kMapped, kFingerprint}),
       "no XOR-MAPPED-ADDRESS in response"},
      {"no attributes", Response({}), "no XOR-MAPPED-ADDRESS in response"},
      {"xor-mapped outside the declared body", Response({kXorMapped}, 0x0101, kTid, 0),
       "no XOR-MAPPED-ADDRESS in response"},
  };
  for (const auto& c : cases) {
    auto r = parseStunBindingResponse(c.bytes, kTid);
    ASSERT_FALSE(r) << c.name;
    // The exact text is compared because a bare failure would not show which check refused the
    // bytes.
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(StunResponse, AttributeLengthsAreRoundedWithoutWrapping) {
  // An unknown attribute carrying 4 value bytes, whatever its length field says, then the
  // mapped address. Lengths 1 to 4 round up to the 4 bytes present; every other length,
  // including those near 0xFFFF whose rounding would wrap a 16-bit or signed size, points the
  // walk past the datagram or into bytes that do not hold a valid attribute.
  struct Case {
    int len;
    bool found;
  };
  // With length 0 the walk reads the value bytes as a header, type 0x0909 and length 0x0909 =
  // 2313, far past the end. Length 5 rounds to 8 and skips the header of the mapped address, so
  // its value is read as type 0x0001 with length 0x20A9.
  const Case cases[] = {{0, false},      {1, true},       {3, true},
                        {4, true},       {5, false},      {0x7FFF, false},
                        {0xFFFC, false}, {0xFFFD, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    auto r =
        parseStunBindingResponse(Response({{0x8022, {9, 9, 9, 9}, 4, c.len}, kXorMapped}), kTid);
    if (c.found) {
      ASSERT_TRUE(r) << c.len << ": " << r.error().message();
      EXPECT_EQ(r->ip, "198.51.100.7") << c.len;
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().message(), "attribute body exceeds packet") << c.len;
    }
  }
}

TEST(StunServers, SplitSTUNList) {
  // Splitting at the commas gives five pieces; spaces around a piece are trimmed, the three blank
  // ones are dropped and the order is kept.
  EXPECT_EQ(splitSTUNList(" stun1.example:3478 , ,stun2.example:19302,,"),
            (std::vector<std::string>{"stun1.example:3478", "stun2.example:19302"}));
  // A blank list gives no entries, not one empty entry.
  EXPECT_TRUE(splitSTUNList("").empty());
  EXPECT_TRUE(splitSTUNList(" , ").empty());
}

TEST(StunServers, ParseStunHost) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    // Empty means that the text must parse; otherwise this is the full expected message, and
    // `host` and `port` are not looked at.
    std::string err;
  };
  // A colon with nothing after it selects port 3478, while a missing colon is an error. IPv6 needs
  // brackets, which are removed from the host; without them the last group could be part of the
  // address or a port. 70000 is numeric but above 65535, so its message differs from the one for
  // "abc".
  const Case cases[] = {
      {"stun.example.org:3478", "stun.example.org", 3478, ""},
      {"  192.0.2.1:19302\t", "192.0.2.1", 19302, ""},
      {"192.0.2.1:", "192.0.2.1", 3478, ""},
      {"[2001:db8::1]:3478", "2001:db8::1", 3478, ""},
      {"192.0.2.1", "", 0,
       "invalid STUN server address \"192.0.2.1\": address 192.0.2.1: missing port in address"},
      {"2001:db8::1:3478", "", 0,
       "invalid STUN server address \"2001:db8::1:3478\": address 2001:db8::1:3478: too many "
       "colons in address"},
      {":3478", "", 0, "STUN server address \":3478\" has no host"},
      {"stun.example:abc", "", 0,
       "STUN server \"stun.example:abc\" has invalid port: parsing \"abc\": invalid syntax"},
      {"stun.example:70000", "", 0,
       "STUN server \"stun.example:70000\" has invalid port: parsing \"70000\": value out of "
       "range"},
  };
  for (const auto& c : cases) {
    auto r = parseStunHost(c.text);
    if (c.err.empty()) {
      // ASSERT leaves the test at the first case that fails to parse, so the reads of `r` below
      // always have a value.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavelo::routing
