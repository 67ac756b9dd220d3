#include "update/host_commands.h"

#include <memory>

#include "base/process.h"

namespace tavelo::update {

Result<void> SystemHostCommands::Run(std::stop_token stop, const std::string& program,
                                     const std::vector<std::string>& args) {
  auto child = base::ChildProcess::Start(program, args);
  if (!child) return std::unexpected(child.error());
  return child->Wait(stop);
}

Result<std::string> SystemHostCommands::Capture(std::stop_token stop, const std::string& program,
                                                const std::vector<std::string>& args) {
  auto out = base::RunCaptured(stop, program, args);
  if (!out) return std::unexpected(out.error());
  return std::move(out->out);
}

Result<void> SystemHostCommands::Launch(const std::string& program,
                                        const std::vector<std::string>& args) {
  auto child = base::ChildProcess::Start(program, args);
  if (!child) return std::unexpected(child.error());
  auto owned = std::make_shared<base::ChildProcess>(std::move(*child));
  reapers_.Spawn(stop_, [owned](std::stop_token st) { (void)owned->Wait(st); });
  return {};
}

}  // namespace tavelo::update
