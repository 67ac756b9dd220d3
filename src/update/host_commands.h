// The package-manager programs the self-update drives (dpkg, dpkg-deb, dpkg-query, apt-get,
// systemd-run), behind one small seam so tests can record the exact argument lists or point
// dpkg at a sandbox. `SystemHostCommands` runs them on the host.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"

namespace tavelo::update {

class HostCommands {
 public:
  virtual ~HostCommands() = default;
  // Runs and waits; its output goes to the agent's own standard output and error.
  virtual Result<void> Run(std::stop_token stop, const std::string& program,
                           const std::vector<std::string>& args) = 0;
  // Runs and waits, returning its standard output.
  virtual Result<std::string> Capture(std::stop_token stop, const std::string& program,
                                      const std::vector<std::string>& args) = 0;
  // Starts without waiting; the process is reaped in the background.
  virtual Result<void> Launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

class SystemHostCommands : public HostCommands {
 public:
  // Reapers of launched processes stop waiting when `process_stop` ends.
  explicit SystemHostCommands(std::stop_token process_stop) : stop_(process_stop) {}
  Result<void> Run(std::stop_token stop, const std::string& program,
                   const std::vector<std::string>& args) override;
  Result<std::string> Capture(std::stop_token stop, const std::string& program,
                              const std::vector<std::string>& args) override;
  Result<void> Launch(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::stop_token stop_;
  base::TaskGroup reapers_;
};

}  // namespace tavelo::update
