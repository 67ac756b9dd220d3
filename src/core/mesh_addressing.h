// Mesh addresses: the IPv4 subnet 100.64.0.0/10, the IPv6 prefix fd74:6176:656c::/48 and
// the 22-bit node sequence that ties a node's IPv6 address to its IPv4 address; plus the
// normalisers of node kinds and exposure modes and the domain check of certificate
// requests. Pure functions, safe from any thread; used by every packet path, the
// heartbeat, DNS and the identity code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/comma_list.h"
#include "base/net/ip_addr.h"

namespace tavelo::core {

inline constexpr std::string_view MeshSubnetCIDR = "100.64.0.0/10";
inline constexpr std::string_view MeshIPv6SubnetCIDR = "fd74:6176:656c::/48";
inline constexpr int MeshSubnetMask = 10;
inline constexpr int MeshIPv6SubnetMask = 48;
inline constexpr uint32_t MaxNodes = 4194304;  // 2^22 node sequences
inline constexpr int DNSLabelMaxLength = 63;
inline constexpr int TUNAddressPrefix = 32;
inline constexpr int TUNIPv6AddressPrefix = 128;

const base::IPPrefix& meshSubnet();
const base::IPPrefix& meshIPv6Subnet();

// Inside 100.64.0.0/10; the IPv4-mapped IPv6 form counts.
bool IsMeshIP(const base::IPAddr& ip);
// A true IPv6 address (not IPv4 or IPv4-mapped) inside fd74:6176:656c::/48.
bool IsMeshIPv6(const base::IPAddr& ip);
// The 4-byte mesh IPv4 address of `text` (untrimmed; the IPv4-mapped text is accepted).
std::optional<base::IPAddr> ParseMeshIP(std::string_view text);
// The 16-byte mesh IPv6 address of `text` (untrimmed, no zone).
std::optional<base::IPAddr> ParseMeshIPv6(std::string_view text);
// Low 22 bits of a mesh IPv4 address; 0 when none or outside 1..4194302.
uint32_t MeshIPSequence(std::string_view text);
// The mesh IPv6 text of a sequence, empty outside 1..4194302.
std::string MeshIPv6FromSequence(uint32_t seq);
std::string MeshIPv6FromMeshIP(std::string_view text);

// Whether any interface's address list (plain addresses or CIDR texts) holds `ip`; an
// IPv4 address and its IPv4-mapped form are equal. The heartbeat's inventory check is
// built on it, handing over each interface's address texts.
bool AddressListsHaveIP(std::span<const std::vector<std::string>> interface_addresses,
                        std::string_view ip);
// The same, only for a mesh IPv6 address.
bool AddressListsHaveMeshIPv6(std::span<const std::vector<std::string>> interface_addresses,
                              std::string_view ip);

// Address texts as peers and the coordinator send them: each trimmed first. A gateway is a
// mesh IPv4 address; the canonical text re-prints a parsable address in standard form (the
// IPv4-mapped form as dotted IPv4) and leaves anything else as it is; two texts are equal
// only when both parse and name the same address.
bool validMeshGateway(std::string_view text);
std::string canonicalIPString(std::string_view text);
bool meshIPStringsEqual(std::string_view left, std::string_view right);
// Whether one of a sender's mesh addresses equals `text` (by meshIPStringsEqual).
bool senderAddressesContain(std::span<const std::string> values, std::string_view text);

// "platform", "core" or "peer".
std::string NormalizeNodeKind(std::string_view kind);
// "normal", "strict_mesh_only", "block_public_inbound", or "" for an unknown mode.
std::string NormalizePeerExposureMode(std::string_view mode);

// A domain name of labels [A-Za-z0-9-] (1..63 bytes, not starting or ending with a
// hyphen, at least two labels, at most 253 bytes), or an IP literal.
bool isValidDomain(std::string_view text);

// One invalid field of a request record: "field: message".
struct ValidationError {
  std::string field;
  std::string message;
  std::string Error() const { return field + ": " + message; }
};

// Every invalid field; its text names only the first.
struct ValidationErrors {
  std::vector<ValidationError> errors;
  std::string Error() const;
};

// The check of an ingress certificate request: only its domain is examined.
std::optional<ValidationErrors> ValidateCertificateDomain(std::string_view domain);

}  // namespace tavelo::core
