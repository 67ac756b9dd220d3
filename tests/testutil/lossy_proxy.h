// The lossy UDP proxy (tests/testutil/lossy_udp_proxy.py) as a fixture: forwards between one
// client and `target`, dropping and reordering a share of the packets each way, the same
// packets for the same seed. Stopped when the object goes away.
#pragma once

#include <filesystem>
#include <string>

#include "testutil/line_process.h"

namespace tavelo::testing {

class LossyUdpProxy {
 public:
  struct Options {
    double drop = 0;     // share of packets dropped, each way
    double reorder = 0;  // share held back behind the next packet
    int seed = 1;
  };

  LossyUdpProxy(const std::string& target, Options opts, const std::filesystem::path& log)
      : proc_({"python3", TAVELO_SOURCE_DIR "/tests/testutil/lossy_udp_proxy.py", "--target",
               target, "--drop", std::to_string(opts.drop), "--reorder",
               std::to_string(opts.reorder), "--seed", std::to_string(opts.seed)},
              log) {
    std::string first = proc_.ReadLine();
    if (first.rfind("ok ", 0) == 0) address_ = first.substr(3);
  }

  // Where the client sends; empty when the proxy did not start.
  const std::string& address() const { return address_; }
  // "drop-next up|down N" or "stats"; returns the reply line.
  std::string Ask(const std::string& cmd) { return proc_.Ask(cmd); }
  std::string Log() const { return proc_.Log(); }

 private:
  LineProcess proc_;
  std::string address_;
};

}  // namespace tavelo::testing
