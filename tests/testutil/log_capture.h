// A logger for tests: keeps every event a component logs, in order, each with the fields as
// the component passed them and the JSON line the agent's own Logger writes for it.
//
//   LogCapture log;
//   ApplyRenewalReply(reply, files, &log, "node-1");
//   EXPECT_THAT(log.Messages(), ElementsAre("cert_renewed"));
//   EXPECT_EQ(log.Find("cert_renewed")["node_id"], "node-1");
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace tavelo::testing {

class LogCapture : public base::StructuredLogger {
 public:
  struct Event {
    std::string level;
    std::string msg;
    base::LogFields fields;
    // The line the agent would print, parsed; null when its Logger would print none (a value
    // it cannot encode).
    nlohmann::json line;
  };

  void Error(std::string_view msg, const base::LogFields& fields = {}) override;
  // Throws instead of ending the process, so a test sees the failure.
  [[noreturn]] void Fatal(std::string_view msg, const base::LogFields& fields = {}) override;
  void Info(std::string_view msg, const base::LogFields& fields = {}) override;
  void Warn(std::string_view msg, const base::LogFields& fields = {}) override;

  std::vector<Event> Events() const;
  // The lines the agent would print, in order.
  std::vector<nlohmann::json> Lines() const;
  // The event names in order.
  std::vector<std::string> Messages() const;
  size_t Count(std::string_view msg) const;
  // The line of the first event of that name, or null.
  nlohmann::json Find(std::string_view msg) const;

 private:
  void Add(std::string_view level, std::string_view msg, const base::LogFields& fields);

  base::Logger encoder_{"agent", -1};  // only encodes, never writes
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace tavelo::testing
