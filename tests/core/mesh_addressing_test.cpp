/*
 * Checks the address arithmetic of the mesh and the text rules around it. A node's sequence number
 * is its offset within the IPv4 subnet, and the same number placed in the low bits of the IPv6
 * prefix gives its second address, so either text can be derived from the first. Other tests cover
 * which texts count as mesh addresses and how addresses are compared by value, with spaces, letter
 * case and IPv4-mapped forms put aside. The rest cover node kinds, exposure modes, domain names
 * and comma lists, where the main question is what happens to blank and unknown input.
 */
#include "core/mesh_addressing.h"

#include <gtest/gtest.h>

#include <string>

namespace tavelo::core {
namespace {

TEST(MeshAddressingTest, SubnetConstants) {
  EXPECT_EQ(meshSubnet().ToString(), "100.64.0.0/10");
  EXPECT_EQ(meshIPv6Subnet().ToString(), "fd74:6176:656c::/48");
  EXPECT_EQ(meshSubnet().bits(), MeshSubnetMask);
  EXPECT_EQ(meshIPv6Subnet().bits(), MeshIPv6SubnetMask);
}

TEST(MeshAddressingTest, IPv6FromMeshIP) {
  const std::pair<const char*, const char*> cases[] = {
      {"100.64.0.1", "fd74:6176:656c::1"},
      {"100.64.1.0", "fd74:6176:656c::100"},
      {"100.65.2.3", "fd74:6176:656c::1:203"},
      {"100.127.255.254", "fd74:6176:656c::3f:fffe"},
      {"::ffff:100.64.0.2", "fd74:6176:656c::2"},
      {"100.64.0.0", ""},       // the subnet's own address
      {"100.127.255.255", ""},  // the last address
      {"10.0.0.1", ""},
      {" 100.64.0.1", ""},
      {"100.64.0.1 ", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(MeshIPv6FromMeshIP(in), want) << in;
}

// Valid sequences run from 1 to 4194302, which is 2^22 - 2: the first and last addresses of the
// subnet belong to no node. Zero therefore doubles as the answer for an address without a
// sequence.
TEST(MeshAddressingTest, SequenceBounds) {
  EXPECT_EQ(MeshIPSequence("100.64.0.1"), 1u);
  EXPECT_EQ(MeshIPSequence("100.127.255.254"), 4194302u);
  EXPECT_EQ(MeshIPSequence("100.65.2.3"), 65536u + 515u);
  EXPECT_EQ(MeshIPSequence("100.64.0.0"), 0u);
  EXPECT_EQ(MeshIPSequence("100.127.255.255"), 0u);
  EXPECT_EQ(MeshIPv6FromSequence(0), "");
  EXPECT_EQ(MeshIPv6FromSequence(4194303), "");
  EXPECT_EQ(MeshIPv6FromSequence(MaxNodes), "");
  EXPECT_EQ(MeshIPv6FromSequence(4194302), "fd74:6176:656c::3f:fffe");
  // Every sequence round-trips through its IPv4 address at the boundaries of each byte.
  for (uint32_t seq : {1u, 255u, 256u, 65535u, 65536u, 1000000u, 4194302u}) {
    // Builds the address from the number by hand, independently of the code under test: 1000000 is
    // 15*65536 + 66*256 + 64 and becomes 100.79.66.64. For 255 and 256 the last byte is 255 and 0,
    // which are ordinary node addresses inside so large a subnet.
    std::string v4 = "100." + std::to_string(64 + (seq >> 16)) + "." +
                     std::to_string((seq >> 8) & 0xFF) + "." + std::to_string(seq & 0xFF);
    EXPECT_EQ(MeshIPSequence(v4), seq) << v4;
    EXPECT_EQ(MeshIPv6FromMeshIP(v4), MeshIPv6FromSequence(seq)) << v4;
  }
}

TEST(MeshAddressingTest, ParseMeshIPAndIPv6) {
  // An IPv4-mapped address is unwrapped, so the result is a true IPv4 address and prints without
  // the prefix.
  auto v4 = ParseMeshIP("::ffff:100.64.0.9");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->Is4());
  EXPECT_EQ(v4->ToString(), "100.64.0.9");
  // With a /10 the second byte runs from 64 to 127, so 128 here and 63 below are the nearest
  // values outside.
  EXPECT_FALSE(ParseMeshIP("100.128.0.1"));
  EXPECT_FALSE(ParseMeshIP("100.63.255.255"));
  EXPECT_FALSE(ParseMeshIP(" 100.64.0.9"));
  EXPECT_FALSE(ParseMeshIP("fd74:6176:656c::1"));

  auto v6 = ParseMeshIPv6("fd74:6176:656c::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ToString(), "fd74:6176:656c::1");
  EXPECT_FALSE(ParseMeshIPv6("fd74:6176:656d::1"));
  EXPECT_FALSE(ParseMeshIPv6("::ffff:100.64.0.1"));
  // An address with a zone is refused even when its prefix matches.
  EXPECT_FALSE(ParseMeshIPv6("fd74:6176:656c::1%eth0"));
  EXPECT_FALSE(ParseMeshIPv6("100.64.0.1"));
}

TEST(MeshAddressingTest, MembershipOfMappedForms) {
  EXPECT_TRUE(IsMeshIP(*base::IPAddr::Parse("::ffff:100.64.0.1")));
  EXPECT_TRUE(IsMeshIP(*base::IPAddr::Parse("100.64.0.1")));
  EXPECT_FALSE(IsMeshIP(*base::IPAddr::Parse("fd74:6176:656c::1")));
  // A default address belongs to neither family, so both membership checks must say no.
  EXPECT_FALSE(IsMeshIP(base::IPAddr()));
  // The fourth group lies beyond the 48 prefix bits and may hold anything.
  EXPECT_TRUE(IsMeshIPv6(*base::IPAddr::Parse("fd74:6176:656c:ffff::1")));
  EXPECT_FALSE(IsMeshIPv6(*base::IPAddr::Parse("::ffff:100.64.0.1")));
  EXPECT_FALSE(IsMeshIPv6(*base::IPAddr::Parse("100.64.0.1")));
  EXPECT_FALSE(IsMeshIPv6(base::IPAddr()));
}

TEST(MeshAddressingTest, AddressListsHaveIP) {
  // One inner list for each interface. Entries may carry a prefix length and spaces, and blank or
  // unreadable ones are passed over without hiding the good ones beside them.
  std::vector<std::vector<std::string>> ifaces = {
      {"", "  ", "192.0.2.1/24"},
      {" fd74:6176:656c::5/64 ", "::ffff:10.1.2.3", "garbage"},
  };
  EXPECT_TRUE(AddressListsHaveIP(ifaces, "fd74:6176:656c::5"));
  EXPECT_TRUE(AddressListsHaveIP(ifaces, " 192.0.2.1 "));
  EXPECT_TRUE(AddressListsHaveIP(ifaces, "10.1.2.3"));  // equals its IPv4-mapped form
  EXPECT_FALSE(AddressListsHaveIP(ifaces, "192.0.2.2"));
  EXPECT_FALSE(AddressListsHaveIP(ifaces, "not-an-ip"));
  EXPECT_FALSE(AddressListsHaveIP({}, "192.0.2.1"));
  // Addresses are compared as values, so capitals and a written-out zero group make no difference.
  EXPECT_TRUE(AddressListsHaveMeshIPv6(ifaces, "FD74:6176:656C:0::5"));
  EXPECT_FALSE(AddressListsHaveMeshIPv6(ifaces, "192.0.2.1"));  // not a mesh IPv6 address
}

TEST(MeshAddressingTest, NormalizeNodeKind) {
  // Unknown kinds and the empty text fall back to "peer", so a result is always usable but does
  // not reveal a misspelling. "system" is another word for "platform".
  const std::pair<const char*, const char*> cases[] = {
      {" System ", "platform"},
      {"platform", "platform"},
      {"CORE", "core"},
      {"gateway", "peer"},
      {"", "peer"},
      {"peer", "peer"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeNodeKind(in), want) << in;
}

TEST(MeshAddressingTest, NormalizePeerExposureMode) {
  // Here an unknown mode gives an empty string, so the caller can tell it from a blank one, which
  // means "normal". The aliases are fixed words: "inbound_lockdown" is known, "block_inbound" is
  // not.
  const std::pair<const char*, const char*> cases[] = {
      {" Strict ", "strict_mesh_only"},
      {"mesh_only", "strict_mesh_only"},
      {"STRICT_MESH_ONLY", "strict_mesh_only"},
      {"BLOCK-INBOUND", "block_public_inbound"},
      {"inbound_lockdown", "block_public_inbound"},
      {"public_inbound_block", "block_public_inbound"},
      {"block_public_inbound", "block_public_inbound"},
      {"block_inbound", ""},
      {"   ", "normal"},
      {"Normal", "normal"},
      {"open", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizePeerExposureMode(in), want) << in;
}

TEST(MeshAddressingTest, ValidDomains) {
  std::string label63(63, 'a');
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  // The loop above stops at 260 characters, and cutting to 254 leaves one more than the 253 a
  // domain name may have. The last character is set to a letter so that the name is refused for
  // its length and not for a final dot.
  long_name.resize(254);
  long_name.back() = 'x';
  // Addresses pass as well as names, even "::1", which has no dot. A name needs at least one dot,
  // and a label may have 63 characters but not 64.
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},     {"a-b.example.com", true},
      {"192.0.2.1", true},       {"::1", true},
      {"localhost", false},      {"-a.example.com", false},
      {"a-.example.com", false}, {"example.com.", false},
      {"*.example.com", false},  {"a_b.example.com", false},
      {label63 + ".com", true},  {label63 + "a.com", false},
      {long_name, false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isValidDomain(in), want) << in;
}

TEST(MeshAddressingTest, CertificateDomainErrors) {
  // The result holds a value only when something is wrong, so an empty result means the domain is
  // accepted. Spaces are trimmed first, which makes a blank text "required" and not malformed.
  auto missing = ValidateCertificateDomain("  ");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Error(), "validation failed: domain: is required");
  auto bad = ValidateCertificateDomain("nodots");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error(), "validation failed: domain: invalid domain format");
  EXPECT_FALSE(ValidateCertificateDomain(" app.example.com "));
  EXPECT_EQ(ValidationErrors{}.Error(), "validation failed");
}

TEST(MeshAddressingTest, AddressTextHelpers) {
  struct Gateway {
    const char* text;
    bool valid;
  } gateways[] = {{" 100.64.0.9 ", true},       {"::ffff:100.64.0.9", true}, {"100.128.0.1", false},
                  {"fd74:6176:656c::1", false}, {"100.64.0.9\n-x", false},   {"", false}};
  // Surrounding spaces are accepted, but extra text after a newline is not, so trimming does not
  // let a second line through.
  for (const auto& g : gateways) EXPECT_EQ(validMeshGateway(g.text), g.valid) << g.text;

  EXPECT_EQ(canonicalIPString(" ::ffff:100.64.0.9 "), "100.64.0.9");
  EXPECT_EQ(canonicalIPString("FD74:6176:656C:0:0:0:0:1"), "fd74:6176:656c::1");
  // Text that is no address comes back trimmed and otherwise unchanged, so the result is not proof
  // of an address.
  EXPECT_EQ(canonicalIPString(" not-an-ip "), "not-an-ip");

  EXPECT_TRUE(meshIPStringsEqual("100.64.0.9", " ::ffff:100.64.0.9"));
  EXPECT_FALSE(meshIPStringsEqual("100.64.0.9", "100.64.0.10"));
  // Two identical texts are still unequal when they are not addresses; equality needs both sides
  // to parse.
  EXPECT_FALSE(meshIPStringsEqual("x", "x"));

  const std::vector<std::string> senders = {" ", "bogus", " ::ffff:100.64.0.2 ",
                                            "fd74:6176:656c::7"};
  EXPECT_TRUE(senderAddressesContain(senders, "100.64.0.2"));
  EXPECT_TRUE(senderAddressesContain(senders, " FD74:6176:656C::7"));
  EXPECT_FALSE(senderAddressesContain(senders, "100.64.0.8"));
  // The word is in the list, yet it does not match, because entries that are not addresses are
  // ignored on both sides.
  EXPECT_FALSE(senderAddressesContain(senders, "bogus"));
  EXPECT_FALSE(senderAddressesContain(senders, ""));
}

TEST(CommaListTest, ParseDedupeNormalize) {
  EXPECT_TRUE(base::ParseList(" , ,, ").empty());
  EXPECT_TRUE(base::ParseList("").empty());
  EXPECT_EQ(base::ParseList(" a , b,a"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(base::parseDomains("x.example, y.example"),
            (std::vector<std::string>{"x.example", "y.example"}));
  // The first occurrence keeps its place, empty strings are dropped and letter case matters.
  // Splitting a list, in contrast, keeps repeats, as the "a , b,a" case above shows.
  EXPECT_EQ(base::DedupeStrings({"a", "", "b", "a", "A"}),
            (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_TRUE(base::DedupeStrings({}).empty());
  EXPECT_EQ(base::normalizeList({" ", " a ", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tavelo::core
