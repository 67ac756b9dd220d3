/*
 * Runs external programs in three ways: waiting for the exit status, waiting and collecting the
 * output, or leaving the wait to a background task. Failures come back as error results. The two
 * waiting forms obey the caller's stop token, while a launched process is waited for under the
 * token given at construction.
 */
#include "update/host_commands.h"

#include <memory>

#include "base/process.h"
#include "base/text.h"

namespace tavelo::update {

Result<void> SystemHostCommands::Run(std::stop_token stop, const std::string& program,
                                     const std::vector<std::string>& args) {
  auto child = base::ChildProcess::Start(program, args);
  if (!child) return std::unexpected(child.error());
  return child->Wait(stop);
}

Result<std::string> SystemHostCommands::Capture(std::stop_token stop, const std::string& program,
                                                const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  base::ProcessResult r = base::RunProcess(stop, spec);
  if (!r.status) {
    // The program's own complaint says more than its exit status alone.
    const std::string err(base::TrimSpace(r.err));
    // Cancellation keeps its original error, so a caller can still test for it; the line after
    // this one rebuilds the error from text.
    if (err.empty() || r.status.error().is(base::kProcessCanceled))
      return std::unexpected(r.status.error());
    return fail(r.status.error().message() + ": " + err);
  }
  return std::move(r.out);
}

Result<void> SystemHostCommands::Launch(const std::string& program,
                                        const std::vector<std::string>& args) {
  auto child = base::ChildProcess::Start(program, args);
  if (!child) return std::unexpected(child.error());
  auto owned = std::make_shared<base::ChildProcess>(std::move(*child));
  // The shared pointer keeps the process object alive after this call returns. The exit status is
  // dropped, so success means only that the program started.
  reapers_.Spawn(stop_, [owned](std::stop_token st) { (void)owned->Wait(st); });
  return {};
}

}  // namespace tavelo::update
