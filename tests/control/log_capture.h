// A real Logger writing into a temporary file, and the events it wrote, parsed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "testutil/testutil.h"

namespace tavelo::testing {

class CapturedLog {
 public:
  CapturedLog()
      : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        logger_(std::make_unique<base::Logger>("agent", fd_)) {}
  ~CapturedLog() { ::close(fd_); }

  base::Logger& logger() { return *logger_; }
  base::Logger* operator->() { return logger_.get(); }

  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(dir_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The event names in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.at("msg").get<std::string>());
    return out;
  }
  // The first event of that name, or null.
  nlohmann::json Find(const std::string& msg) const {
    for (const auto& e : Events()) {
      if (e.at("msg") == msg) return e;
    }
    return nullptr;
  }

 private:
  TempDir dir_;
  int fd_;
  std::unique_ptr<base::Logger> logger_;
};

}  // namespace tavelo::testing
