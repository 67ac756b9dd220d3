/*
 * Parses address texts, tests them against the two mesh prefixes and builds the conversions and
 * comparisons on that. A mesh IPv4 text becomes a sequence number, and that number becomes the low
 * four bytes of the node's IPv6 address. Comparisons unmap both sides first, so an IPv4-mapped
 * text equals its dotted form. The remaining functions fold loose spellings of node kinds and
 * exposure modes into fixed words and check domains.
 */
#include "core/mesh_addressing.h"

#include "base/text.h"

namespace tavelo::core {

const base::IPPrefix& meshSubnet() {
  // The parse result is dereferenced unchecked, so the constant must stay a valid CIDR text. The
  // static is initialised once, even when several threads make the first call together.
  static const base::IPPrefix p = *base::IPPrefix::Parse(MeshSubnetCIDR);
  return p;
}

const base::IPPrefix& meshIPv6Subnet() {
  static const base::IPPrefix p = *base::IPPrefix::Parse(MeshIPv6SubnetCIDR);
  return p;
}

bool IsMeshIP(const base::IPAddr& ip) { return meshSubnet().Contains(ip.Unmap()); }

bool IsMeshIPv6(const base::IPAddr& ip) {
  // Mapped addresses are refused here, whereas IsMeshIP unmaps them, so an address belongs to one
  // family only.
  if (!ip.Is6() || ip.Is4In6()) return false;
  return meshIPv6Subnet().Contains(ip);
}

std::optional<base::IPAddr> ParseMeshIP(std::string_view text) {
  auto ip = base::IPAddr::Parse(text);
  if (!ip) return std::nullopt;
  base::IPAddr v4 = ip->Unmap();
  if (!v4.Is4() || !meshSubnet().Contains(v4)) return std::nullopt;
  return v4;
}

std::optional<base::IPAddr> ParseMeshIPv6(std::string_view text) {
  auto ip = base::IPAddr::Parse(text);
  if (!ip || !IsMeshIPv6(*ip)) return std::nullopt;
  return ip;
}

uint32_t MeshIPSequence(std::string_view text) {
  auto ip = ParseMeshIP(text);
  if (!ip) return 0;
  auto b = ip->As4();
  uint32_t seq =
      (static_cast<uint32_t>(b[1] - 64) << 16) | (static_cast<uint32_t>(b[2]) << 8) | b[3];
  if (seq < 1 || seq > MaxNodes - 2) return 0;
  return seq;
}

std::string MeshIPv6FromSequence(uint32_t seq) {
  if (seq < 1 || seq > MaxNodes - 2) return "";
  // The copy supplies the prefix bytes, and the sequence overwrites the last four, high byte
  // first: 66051 is 0x00010203, so the address ends in the groups 1 and 203.
  auto b = meshIPv6Subnet().addr().bytes();
  b[12] = static_cast<uint8_t>(seq >> 24);
  b[13] = static_cast<uint8_t>(seq >> 16);
  b[14] = static_cast<uint8_t>(seq >> 8);
  b[15] = static_cast<uint8_t>(seq);
  return base::IPAddr::V6(b).ToString();
}

std::string MeshIPv6FromMeshIP(std::string_view text) {
  // A text that is no mesh IPv4 address gives sequence 0, which in turn gives an empty string.
  return MeshIPv6FromSequence(MeshIPSequence(text));
}

bool AddressListsHaveIP(std::span<const std::vector<std::string>> interface_addresses,
                        std::string_view ip) {
  auto want = base::IPAddr::Parse(base::TrimSpace(ip));
  if (!want) return false;
  base::IPAddr w = want->Unmap();
  for (const auto& addresses : interface_addresses) {
    for (const std::string& raw : addresses) {
      std::string_view text = base::TrimSpace(raw);
      if (text.empty()) continue;
      if (auto a = base::IPAddr::Parse(text); a && a->Unmap() == w) return true;
      // The address part of a CIDR text counts, whatever its prefix length.
      size_t slash = text.find('/');
      // The whole text must parse as a prefix before its address part is compared, so a malformed
      // length does not match.
      if (slash != std::string_view::npos && base::IPPrefix::Parse(text)) {
        auto a = base::IPAddr::Parse(text.substr(0, slash));
        if (a && a->Unmap() == w) return true;
      }
    }
  }
  return false;
}

bool AddressListsHaveMeshIPv6(std::span<const std::vector<std::string>> interface_addresses,
                              std::string_view ip) {
  auto v6 = ParseMeshIPv6(base::TrimSpace(ip));
  if (!v6) return false;
  return AddressListsHaveIP(interface_addresses, v6->ToString());
}

std::string NormalizeNodeKind(std::string_view kind) {
  std::string k = base::FoldLower(base::TrimSpace(kind));
  if (k == "system" || k == "platform") return "platform";
  if (k == "core") return "core";
  // Unknown and empty kinds both end up here, so callers never see an unrecognised kind.
  return "peer";
}

std::string NormalizePeerExposureMode(std::string_view mode) {
  std::string m = base::FoldLower(base::TrimSpace(mode));
  if (m.empty() || m == "normal") return "normal";
  if (m == "strict" || m == "mesh_only" || m == "strict_mesh_only") return "strict_mesh_only";
  if (m == "block-inbound" || m == "inbound_lockdown" || m == "block_public_inbound" ||
      m == "public_inbound_block")
    return "block_public_inbound";
  // Unlike a node kind, an unknown mode gets no default, so a caller can tell it from an empty
  // one, which means "normal".
  return "";
}

bool isValidDomain(std::string_view text) {
  if (text.size() > 253) return false;
  // IP literals are accepted ahead of the label rules, because the colons of an IPv6 text would
  // fail them.
  if (base::IPAddr::Parse(text)) return true;
  auto labels = base::Split(text, '.');
  if (labels.size() < 2) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > static_cast<size_t>(DNSLabelMaxLength)) return false;
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
  }
  return true;
}

std::string ValidationErrors::Error() const {
  if (errors.empty()) return "validation failed";
  return "validation failed: " + errors.front().Error();
}

std::optional<ValidationErrors> ValidateCertificateDomain(std::string_view domain) {
  std::string_view d = base::TrimSpace(domain);
  if (d.empty()) return ValidationErrors{{{"domain", "is required"}}};
  if (!isValidDomain(d)) return ValidationErrors{{{"domain", "invalid domain format"}}};
  return std::nullopt;
}

bool validMeshGateway(std::string_view text) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(text));
  return ip && IsMeshIP(*ip);
}

std::string canonicalIPString(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (auto ip = base::IPAddr::Parse(trimmed)) return ip->Unmap().ToString();
  // Text that does not parse comes back trimmed, not empty, so the result is not proof of a valid
  // address.
  return std::string(trimmed);
}

bool meshIPStringsEqual(std::string_view left, std::string_view right) {
  auto a = base::IPAddr::Parse(base::TrimSpace(left));
  auto b = base::IPAddr::Parse(base::TrimSpace(right));
  return a && b && a->Unmap() == b->Unmap();
}

bool senderAddressesContain(std::span<const std::string> values, std::string_view text) {
  for (const std::string& v : values) {
    if (meshIPStringsEqual(v, text)) return true;
  }
  return false;
}

}  // namespace tavelo::core
