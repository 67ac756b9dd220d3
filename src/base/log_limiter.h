// logLimiter: at most one log line per key (a reason and a peer) and interval, so that a
// flood of bad packets from one peer costs a line a second instead of a line a packet. The
// lines held back are counted, and the next line let through for the key says how many.
// Shared by the packet paths and the stream dispatch; the counters beside the lines still
// count every event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/logger.h"

namespace tavelo::base {

class logLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kDefaultInterval{1};
  // Keys remembered at once; beyond them (a flood from many addresses) the peers of one
  // reason share one key.
  static constexpr size_t kDefaultMaxKeys = 1024;

  explicit logLimiter(std::chrono::nanoseconds interval = kDefaultInterval,
                      size_t max_keys = kDefaultMaxKeys, Clock clock = {});

  // None: hold this line back. Otherwise write it, saying how many lines of the key were
  // held back since the last one written (0 for none).
  std::optional<uint64_t> Admit(std::string_view reason, std::string_view peer);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point written;
    uint64_t held = 0;
  };
  std::chrono::steady_clock::time_point Now() const;
  void Prune(std::chrono::steady_clock::time_point now);

  const std::chrono::nanoseconds interval_;
  const size_t max_keys_;
  const Clock clock_;
  std::mutex mu_;  // guards entries_
  // reason "\n" peer → the key's last written line and the lines held back since
  std::unordered_map<std::string, Entry> entries_;
};

// One line through `limit`, where a null limit lets every line through: none when the line is
// held back, else its fields, built by `fields()` only then, with "suppressed" added when lines
// of the key were held back since the last one written.
template <typename BuildFields>
std::optional<LogFields> AdmitLine(logLimiter* limit, std::string_view reason,
                                   std::string_view peer, BuildFields&& fields) {
  std::optional<uint64_t> held = 0;
  if (limit) held = limit->Admit(reason, peer);
  if (!held) return std::nullopt;
  LogFields out = fields();
  if (*held > 0) out.push_back({"suppressed", *held});
  return out;
}

}  // namespace tavelo::base
