// Coordinator replies as the client decodes them: the first byte picks the record, the rest is
// the reply body. A body that decodes must encode to text that decodes to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "control/coordinator_records.h"
#include "control/sync_records.h"

namespace {

using namespace tavelo::control;

template <typename T>
std::string Encode(const T& r) {
  return ToJson(r);
}
// Overload resolution prefers this more specialised form when T is a vector, as for the peer list.
// Elements are joined by commas, and an empty list gives [].
template <typename T>
std::string Encode(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + ToJson(list[i]);
  return out + "]";
}

// Compares encodings rather than records, so T needs no equality operator and the first decode may
// normalise its input. Up to the first encoding a failure only means unusable input and returns;
// after it, any failure aborts.
template <typename T>
void RoundTrip(std::string_view body, bool first_value) {
  auto j = first_value ? tavelo::base::ParseFirstJson(body) : tavelo::base::ParseJson(body);
  if (!j) return;
  T rec{};
  if (!FromJson(*j, rec)) return;
  std::string once = Encode(rec);
  auto j2 = tavelo::base::ParseJson(once);
  if (!j2) std::abort();  // our own output must parse
  T again{};
  if (!FromJson(*j2, again)) std::abort();  // and decode
  std::string twice = Encode(again);
  if (once != twice) std::abort();
}

void Relays(std::string_view body) {
  auto j = tavelo::base::ParseJson(body);
  if (!j) return;
  // Both decoders get the same list, so the second starts from whatever the first left in it.
  std::vector<RelayInfo> out;
  (void)FromJson(*j, out);
  (void)FromRelaysObjectJson(*j, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulus has to match the number of cases: byte 13 gives 13 % 9 = 4, the peer list.
  // Changing it makes existing inputs pick other records.
  switch (data[0] % 9) {
    case 0:
      RoundTrip<HeartbeatResponse>(body, true);
      break;
    case 1:
      RoundTrip<DeviceAuthResponse>(body, true);
      break;
    case 2:
      RoundTrip<DevicePollResponse>(body, true);
      break;
    case 3:
      RoundTrip<NodeTokenResponse>(body, true);
      break;
    case 4:
      RoundTrip<std::vector<PeerStatus>>(body, true);
      break;
    case 5:
      RoundTrip<ACLSyncResponse>(body, true);
      break;
    case 6:
      RoundTrip<IngressConfigResponse>(body, true);
      break;
    case 7:
      RoundTrip<DNSSyncResponse>(body, true);
      break;
    case 8:
      Relays(body);
      break;
  }
  return 0;
}
