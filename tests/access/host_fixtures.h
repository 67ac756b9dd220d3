// Fixtures of the host-protection tests: a network namespace of the test's own, a runner that
// runs the real programs inside it, and a scripted runner that records calls and answers
// some programs itself (systemctl must never touch the host's services).
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "testutil/testutil.h"

namespace tavelo::access::testfx {

inline std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(::getpid() % 100000) + "x" + std::to_string(n++);
}

// `ip netns exec` <args> run to completion; fails the test on error.
inline std::string Sh(const std::string& script) {
  auto r = tavelo::testing::Run({"sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
  return r.out;
}

class NetNs {
 public:
  NetNs() : name_(UniqueName("tvfw")) {
    Sh("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up");
  }
  ~NetNs() { tavelo::testing::Run({"ip", "netns", "del", name_}); }
  NetNs(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  // `argv` run inside the namespace.
  tavelo::testing::ProgramResult Exec(std::vector<std::string> argv,
                                      tavelo::testing::RunOptions opts = {}) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return tavelo::testing::Run(argv, opts);
  }

 private:
  std::string name_;
};

// Runs every program inside `ns` with the host's runner.
class NsRunner : public base::CommandRunner {
 public:
  explicit NsRunner(std::string ns) : ns_(std::move(ns)) {}
  base::CommandResult Run(std::stop_token stop, std::string_view program,
                          std::optional<std::string_view> input,
                          std::span<const std::string> args) override {
    std::vector<std::string> all{"netns", "exec", ns_, std::string(program)};
    all.insert(all.end(), args.begin(), args.end());
    return real_.Run(stop, "ip", input, all);
  }

 private:
  std::string ns_;
  base::realCommandRunner real_{std::chrono::seconds(60)};
};

struct Call {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> input;
};

// Records each call; a program with a scripted answer gets it, others go to `next` (none:
// an "exit status 1" failure).
class ScriptedRunner : public base::CommandRunner {
 public:
  using Answer = std::function<base::CommandResult(const Call&)>;
  explicit ScriptedRunner(base::CommandRunner* next = nullptr) : next_(next) {}
  void On(std::string program, Answer answer) { answers_[std::move(program)] = std::move(answer); }
  base::CommandResult Run(std::stop_token stop, std::string_view program,
                          std::optional<std::string_view> input,
                          std::span<const std::string> args) override {
    Call c{std::string(program),
           {args.begin(), args.end()},
           input ? std::optional<std::string>(std::string(*input)) : std::nullopt};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    }
    if (auto it = answers_.find(c.program); it != answers_.end()) return it->second(c);
    if (next_) return next_->Run(stop, program, input, args);
    return {"", "", fail("exit status 1")};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view program) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.program == program;
    return n;
  }

 private:
  base::CommandRunner* next_;
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline base::CommandResult Ok(std::string out = {}) { return {std::move(out), "", {}}; }
inline base::CommandResult Failed(std::string err, std::string status = "exit status 1") {
  return {"", std::move(err), fail(std::move(status))};
}

}  // namespace tavelo::access::testfx
