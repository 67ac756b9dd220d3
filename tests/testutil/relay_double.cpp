/*
 * Runs the relay program as a child process and steers it. Commands go in through a named pipe,
 * one line each, and events come back as JSON lines in the process output. Events() parses that
 * whole output anew on each call, and WaitForEvent polls it.
 */
#include "testutil/relay_double.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace tavelo::testing {

RelayDouble::RelayDouble(Options options) : control_(tmp_.path() / "control.fifo") {
  // The FIFO has to exist before the program starts, since its path is passed on the command line.
  if (::mkfifo(control_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  std::vector<std::string> argv;
  if (!options.netns.empty()) argv = {"ip", "netns", "exec", options.netns};
  argv.insert(argv.end(),
              {BuiltProgram("tests/support/relay_double").string(), "--listen=" + options.listen,
               "--ca=" + options.ca.cert.string(), "--cert=" + options.cert.cert.string(),
               "--key=" + options.cert.key.string(), "--control=" + control_.string()});
  process_ = std::make_unique<BackgroundProcess>(argv, tmp_.path() / "relay.log");
  // Without this wait, front() below could be called on an empty vector.
  if (!WaitForEvent("listening", 1)) {
    throw std::runtime_error("relay double did not start: " + process_->Output());
  }
  address_ = Events("listening").front().value("addr", "");
}

RelayDouble::~RelayDouble() = default;

std::vector<nlohmann::json> RelayDouble::Events() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(process_->Output());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("event")) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> RelayDouble::Events(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Events()) {
    if (e.value("event", "") == event) out.push_back(std::move(e));
  }
  return out;
}

// `count` is the total since the start, not the number of new events. After one event of a kind
// has been seen, waiting for the next takes a count of 2.
bool RelayDouble::WaitForEvent(const std::string& event, size_t count,
                               std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Events(event).size() >= count; }, limit);
}

void RelayDouble::Redirect(const std::string& agent_id, const std::string& target) {
  // An empty target sends "drain node-a"; a target "h:1" sends "redirect node-a h:1".
  Command(target.empty() ? "drain " + agent_id : "redirect " + agent_id + " " + target);
}

void RelayDouble::Command(const std::string& line) {
  // Opening a FIFO for writing blocks until some process has it open for reading.
  int fd = ::open(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("relay double control: open failed");
  std::string text = line + "\n";
  // Writes of up to PIPE_BUF bytes to a pipe are atomic, so short commands from several threads do
  // not mix.
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("relay double control: write failed");
  }
}

}  // namespace tavelo::testing
