/*
 * Runs the blocking system resolver on a detached thread, so that the caller waits no longer than
 * its timeout or stop. The two threads meet in one heap-allocated record: the resolver thread
 * stores its answer there under the mutex and notifies, and the caller waits on the condition
 * variable. Literal addresses return at once, without a thread.
 */
#include "base/net/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavelo::base {

namespace {

// Shared by the caller and the resolver thread, which may outlive the caller's wait.
struct Lookup {
  std::mutex mu;  // guards done and answer
  std::condition_variable_any cv;
  bool done = false;
  Result<std::vector<IPAddr>> answer;
};

Result<std::vector<IPAddr>> Resolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo repeats an address for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<IPAddr> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IPAddr::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IPAddr::V6(b);
    } else {
      continue;
    }
    // A linear search rather than a set keeps the resolver's order.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> LookupHost(std::stop_token stop, std::string_view host,
                                       std::chrono::milliseconds timeout) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  const std::string name(host);
  // Each thread holds a reference, so whichever finishes last frees the record.
  auto state = std::make_shared<Lookup>();
  std::thread([state, name] {
    // Resolves before taking the lock: the caller's wait must regain the mutex to return, even at
    // its deadline.
    auto answer = Resolve(name);
    std::lock_guard lock(state->mu);
    state->answer = std::move(answer);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  const bool done = state->cv.wait_until(lock, stop, std::chrono::steady_clock::now() + timeout,
                                         [&] { return state->done; });
  // The predicate decides, so an answer that is already there wins over a stop or timeout arriving
  // with it.
  if (done) return std::move(state->answer);
  if (stop.stop_requested()) return fail("lookup " + name + ": context canceled");
  return fail("lookup " + name + ": i/o timeout");
}

}  // namespace tavelo::base
