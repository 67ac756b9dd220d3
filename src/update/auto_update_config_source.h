// Where the self-update reads the coordinator's per-node settings: the "auto_update" section
// of the last successful heartbeat reply, which the coordinator `Client` keeps.
#pragma once

#include <optional>

#include "control/coordinator_client.h"
#include "control/coordinator_records.h"

namespace tavelo::update {

class AutoUpdateConfigSource {
 public:
  virtual ~AutoUpdateConfigSource() = default;
  // The current settings, or none (no heartbeat yet, or a reply without them).
  virtual std::optional<control::AutoUpdateConfig> GetAutoUpdateConfig() const = 0;
};

// The `Client` as the source: the heartbeat stores each reply's settings in it.
class ClientConfigSource : public AutoUpdateConfigSource {
 public:
  explicit ClientConfigSource(const control::Client& client) : client_(client) {}
  std::optional<control::AutoUpdateConfig> GetAutoUpdateConfig() const override {
    return client_.GetAutoUpdateConfig();
  }

 private:
  const control::Client& client_;
};

}  // namespace tavelo::update
