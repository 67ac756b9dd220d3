// A program beside the test that answers each command line with one reply line: the quic-go
// peer and the lossy UDP proxy are driven this way. Its standard error goes to a log file
// that failures can show; it is killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelo::testing {

class LineProcess {
 public:
  LineProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Sends `line` and returns the reply line without its newline; "err timeout waiting for
  // reply" when none comes within `limit`, "err exited" when the program has ended.
  std::string Ask(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next line the program writes unasked (the proxy's first line names its ports).
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int to_ = -1;    // the program's standard input
  int from_ = -1;  // its standard output
  std::string buffered_;
  std::filesystem::path log_;
};

}  // namespace tavelo::testing
