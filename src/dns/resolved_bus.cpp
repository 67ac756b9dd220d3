#include "dns/resolved_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace tavelo::dns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

std::string BusError(const sd_bus_error& e, int r) {
  if (e.message) return e.message;
  if (e.name) return e.name;
  return std::strerror(-r);
}

struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRef() { sd_bus_error_free(&e); }
};

}  // namespace

struct ResolvedBus::Impl {
  sd_bus* bus = nullptr;
  ~Impl() { sd_bus_flush_close_unref(bus); }

  // Calls `method` with the arguments `append` adds; the reply goes to `reply` when given.
  template <typename Append>
  Result<> Call(const char* path, const char* iface, const char* method, Append append,
                MessageRef* reply = nullptr) {
    MessageRef msg;
    int r = sd_bus_message_new_method_call(bus, &msg.m, kService, path, iface, method);
    if (r >= 0) r = append(msg.m);
    if (r < 0) return fail(std::string("build message: ") + std::strerror(-r));
    ErrorRef err;
    MessageRef local;
    r = sd_bus_call(bus, msg.m, 0, &err.e, reply ? &reply->m : &local.m);
    if (r < 0) {
      // A connection the bus has closed is opened afresh by the next call.
      if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE) broken = true;
      return fail(BusError(err.e, r));
    }
    return {};
  }
  bool broken = false;
};

ResolvedBus::ResolvedBus() = default;
ResolvedBus::~ResolvedBus() = default;

Result<> ResolvedBus::Connect() {
  if (impl_ && impl_->broken) impl_.reset();
  if (impl_) return {};
  auto impl = std::make_unique<Impl>();
  int r = sd_bus_open_system(&impl->bus);
  if (r < 0) return fail(std::string("connect system bus: ") + std::strerror(-r));
  impl_ = std::move(impl);
  return {};
}

Result<std::string> ResolvedBus::GetLink(int32_t ifindex) {
  if (auto r = Connect(); !r) return std::unexpected(r.error());
  MessageRef reply;
  auto r = impl_->Call(
      kManagerPath, kManager, "GetLink",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); }, &reply);
  if (!r) return std::unexpected(r.error());
  const char* path = nullptr;
  int rr = sd_bus_message_read(reply.m, "o", &path);
  if (rr < 0 || !path) return fail(std::string("read link path: ") + std::strerror(-rr));
  return std::string(path);
}

Result<> ResolvedBus::SetDNS(const std::string& link, int32_t family,
                             const std::vector<uint8_t>& addr) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', addr.data(), addr.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Result<> ResolvedBus::SetDomains(const std::string& link,
                                 const std::vector<std::pair<std::string, bool>>& domains) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDomains", [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const auto& [d, routing_only] : domains) {
      if (r < 0) break;
      r = sd_bus_message_append(m, "(sb)", d.c_str(), routing_only ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Result<> ResolvedBus::SetDefaultRoute(const std::string& link, bool on) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDefaultRoute",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "b", on ? 1 : 0); });
}

Result<> ResolvedBus::SetDNSSEC(const std::string& link, const std::string& mode) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNSSEC", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", mode.c_str());
  });
}

Result<> ResolvedBus::SetDNSOverTLS(const std::string& link, const std::string& mode) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNSOverTLS", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", mode.c_str());
  });
}

Result<> ResolvedBus::FlushCaches() {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(kManagerPath, kManager, "FlushCaches", [](sd_bus_message*) { return 0; });
}

}  // namespace tavelo::dns
