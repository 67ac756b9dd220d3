// logLimiter: at most one log line per key (a reason and a peer) and interval, so that a
// flood of bad packets from one peer costs a line a second instead of a line a packet. The
// lines held back are counted, and the next line let through for the key says how many. When
// none comes, the last line held back is written late, once the interval has passed (at the
// next line of any key) or when the limiter goes, saying how many were held back before it:
// no count is lost after a flood's last line, and the lines plus their counts still add up to
// the events. Shared by the packet paths and the stream dispatch; the counters beside the
// lines still count every event.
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
#include <utility>
#include <vector>

#include "base/logger.h"

namespace tavelo::base {

class logLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes the last of `held` lines of a key held back, late, saying how many came before it.
  using Trailer = std::function<void(uint64_t held)>;

  static constexpr std::chrono::seconds kDefaultInterval{1};
  // Keys remembered at once; beyond them (a flood from many addresses) the peers of one
  // reason share one key.
  static constexpr size_t kDefaultMaxKeys = 1024;

  explicit logLimiter(std::chrono::nanoseconds interval = kDefaultInterval,
                      size_t max_keys = kDefaultMaxKeys, Clock clock = {});
  // Writes the counts still held back through their trailers.
  ~logLimiter();
  logLimiter(const logLimiter&) = delete;
  logLimiter& operator=(const logLimiter&) = delete;

  // None: hold this line back. Otherwise write it, saying how many lines of the key were
  // held back since the last one written (0 for none). Also writes, through their trailers,
  // the counts of other keys whose interval has passed with lines held back.
  std::optional<uint64_t> Admit(std::string_view reason, std::string_view peer);

  // After a line of the key was let through: how to write the lines held back after it should
  // no further line of the key be let through. Whatever it writes to must outlive the limiter.
  void Trail(std::string_view reason, std::string_view peer, Trailer trailer);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point written;
    uint64_t held = 0;
    Trailer trailer;  // none: the count waits for the key's next line
  };
  using Due = std::vector<std::pair<Trailer, uint64_t>>;
  std::chrono::steady_clock::time_point Now() const;
  void Prune(std::chrono::steady_clock::time_point now);
  // The entry of reason and peer, or of the reason's shared key; none when neither is known.
  Entry* Find(std::string_view reason, std::string_view peer);
  std::optional<uint64_t> AdmitLocked(std::chrono::steady_clock::time_point now,
                                      std::string_view reason, std::string_view peer);
  Due TakeDue(std::chrono::steady_clock::time_point now);

  const std::chrono::nanoseconds interval_;
  const size_t max_keys_;
  const Clock clock_;
  std::mutex mu_;  // guards entries_ and next_due_
  // reason "\n" peer → the key's last written line and the lines held back since
  std::unordered_map<std::string, Entry> entries_;
  // The earliest a held-back count with a trailer is due; max when none waits.
  std::chrono::steady_clock::time_point next_due_ = std::chrono::steady_clock::time_point::max();
};

// One line through `limit`, where a null limit lets every line through: when it is not held
// back, `write` writes it with the fields built by `fields()` (built only then) and
// "suppressed" added when lines of the key were held back since the last one written. The
// limiter keeps a copy of `write` and of the fields: should no further line of the key be let
// through, the last line held back after this one is written late with these fields, its
// "suppressed" counting the lines held back before it. Returns whether the line was written.
template <typename BuildFields, typename Write>
bool AdmitLine(logLimiter* limit, std::string_view reason, std::string_view peer,
               BuildFields&& fields, Write&& write) {
  std::optional<uint64_t> held = 0;
  if (limit) held = limit->Admit(reason, peer);
  if (!held) return false;
  LogFields out = fields();
  if (limit) {
    limit->Trail(reason, peer, [write, last = out](uint64_t held) {
      LogFields f = last;
      if (held > 1) f.push_back({"suppressed", held - 1});
      write(f);
    });
  }
  if (*held > 0) out.push_back({"suppressed", *held});
  write(out);
  return true;
}

}  // namespace tavelo::base
