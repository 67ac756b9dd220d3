#include "base/net/resolve.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

namespace tavelo::base {

namespace {

// One asynchronous look-up. Both the resolver's completion notice and the caller hold a
// reference; the last one frees it, so a caller that gives up early leaves nothing dangling.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::atomic<int> refs{2};
};

void Release(Lookup* l) {
  if (l->refs.fetch_sub(1) == 1) {
    if (l->request.ar_result != nullptr) ::freeaddrinfo(l->request.ar_result);
    delete l;
  }
}

void Completed(sigval v) { Release(static_cast<Lookup*>(v.sival_ptr)); }

std::vector<IPAddr> Addresses(const addrinfo* list) {
  std::vector<IPAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::optional<IPAddr> ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IPAddr::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IPAddr::V6(b);
    }
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> ResolveHost(std::string_view host, std::chrono::milliseconds deadline) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  auto* l = new Lookup;
  l->name = std::string(host);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->name.c_str();
  l->request.ar_request = &l->hints;
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = Completed;
  notice.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->request};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
    delete l;
    return fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  int rc = ::gai_error(&l->request);
  while (rc == EAI_INPROGRESS) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(list, 1, &ts);
    rc = ::gai_error(&l->request);
  }
  if (rc == EAI_INPROGRESS) {
    const std::string name = l->name;
    if (::gai_cancel(&l->request) == EAI_CANCELED) {
      delete l;  // never started: no completion notice will come
    } else {
      Release(l);  // the completion notice frees it
    }
    return fail(fmt::format("lookup {}: timed out", name));
  }
  Result<std::vector<IPAddr>> out =
      rc == 0 ? Result<std::vector<IPAddr>>(Addresses(l->request.ar_result))
              : fail(fmt::format("lookup {}: {}", l->name, ::gai_strerror(rc)));
  Release(l);
  return out;
}

}  // namespace tavelo::base
