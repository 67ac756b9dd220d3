/*
 * Sends method calls to systemd-resolved through function pointers looked up in libsystemd at run
 * time. Each public method first runs Connect, which loads the library and opens the system bus if
 * no usable connection is held, then passes Impl::Call a lambda that appends the arguments.
 * GetLink comes first in a sequence, because the object path it returns is the `link` the per-link
 * setters need. Errors from building the message, the connection or the service all come back as
 * text in a Result.
 */
#include "dns/resolved_bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/shared_library.h"

namespace tavelo::dns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// libsystemd is opened on the first connection, not linked: only an agent that hands its
// mesh DNS to systemd-resolved maps it and the libraries it pulls in.
constexpr const char* kLibrary = "libsystemd.so.0";

// Function pointers typed from the sd-bus header, so calls through them are checked by the
// compiler like direct ones. They point into `lib`, which must stay open as long as they are used.
struct SdBus {
  base::SharedLibrary lib;
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_message_append) message_append = nullptr;
  decltype(&sd_bus_message_append_array) message_append_array = nullptr;
  decltype(&sd_bus_message_open_container) message_open_container = nullptr;
  decltype(&sd_bus_message_close_container) message_close_container = nullptr;
  decltype(&sd_bus_message_read) message_read = nullptr;

  static Result<std::unique_ptr<SdBus>> Load() {
    auto lib = base::SharedLibrary::Open(kLibrary);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::unique_ptr<SdBus>(new SdBus{std::move(*lib)});
    // All the Bind calls run while the list is built; the loop then returns the first failure. A
    // table handed out therefore has each pointer bound.
    for (auto r : {api->lib.Bind("sd_bus_open_system", api->open_system),
                   api->lib.Bind("sd_bus_flush_close_unref", api->flush_close_unref),
                   api->lib.Bind("sd_bus_call", api->call),
                   api->lib.Bind("sd_bus_error_free", api->error_free),
                   api->lib.Bind("sd_bus_message_new_method_call", api->message_new_method_call),
                   api->lib.Bind("sd_bus_message_unref", api->message_unref),
                   api->lib.Bind("sd_bus_message_append", api->message_append),
                   api->lib.Bind("sd_bus_message_append_array", api->message_append_array),
                   api->lib.Bind("sd_bus_message_open_container", api->message_open_container),
                   api->lib.Bind("sd_bus_message_close_container", api->message_close_container),
                   api->lib.Bind("sd_bus_message_read", api->message_read)}) {
      if (!r) return std::unexpected(r.error());
    }
    return api;
  }
};

// Tasks still running at exit may be inside libsystemd, so it stays loaded.
Result<const SdBus*> Api() { return base::LoadOnce<SdBus>(); }

// Prefers the text sent by the service, then the D-Bus error name, then the errno text. `r` is a
// negative errno, as sd-bus returns it, hence the sign change.
std::string BusError(const sd_bus_error& e, int r) {
  if (e.message) return e.message;
  if (e.name) return e.name;
  return std::strerror(-r);
}

// Owns one message reference and drops it on scope exit; unref accepts null, so a message that was
// never created is fine. A copy would release the same reference twice.
struct MessageRef {
  const SdBus& api;
  sd_bus_message* m = nullptr;
  ~MessageRef() { api.message_unref(m); }
};

// Frees the strings sd_bus_call may put into the error. BusError copies the text into a
// std::string before this runs.
struct ErrorRef {
  const SdBus& api;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRef() { api.error_free(&e); }
};

}  // namespace

struct ResolvedBus::Impl {
  explicit Impl(const SdBus& a) : api(a) {}
  const SdBus& api;
  sd_bus* bus = nullptr;
  // Also runs after a failed open, when `bus` is still null, which libsystemd accepts.
  ~Impl() { api.flush_close_unref(bus); }

  // Calls `method` with the arguments `append` adds; the reply goes to `reply` when given.
  template <typename Append>
  Result<> Call(const char* path, const char* iface, const char* method, Append append,
                MessageRef* reply = nullptr) {
    MessageRef msg{api};
    int r = api.message_new_method_call(bus, &msg.m, kService, path, iface, method);
    // `append` returns a negative errno on failure, and the message is then released without being
    // sent.
    if (r >= 0) r = append(api, msg.m);
    if (r < 0) return fail(std::string("build message: ") + std::strerror(-r));
    ErrorRef err{api};
    // Takes the reply when the caller wants none, so it is still released.
    MessageRef local{api};
    // The timeout of 0 selects the sd-bus default.
    r = api.call(bus, msg.m, 0, &err.e, reply ? &reply->m : &local.m);
    if (r < 0) {
      // A connection the bus has closed is opened afresh by the next call.
      if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE) broken = true;
      return fail(BusError(err.e, r));
    }
    return {};
  }
  // Set in Call but acted on in Connect, since destroying the Impl here would delete the object
  // whose method is still running. The call that hit the error is not repeated; its caller gets
  // the failure.
  bool broken = false;
};

ResolvedBus::ResolvedBus() = default;
ResolvedBus::~ResolvedBus() = default;

// Drops a broken connection, reuses a working one and otherwise opens a new one. impl_ is assigned
// only after the open succeeds, so a failed attempt leaves it null and the next call tries again.
Result<> ResolvedBus::Connect() {
  if (impl_ && impl_->broken) impl_.reset();
  if (impl_) return {};
  auto api = Api();
  if (!api) return fail(api.error(), "connect system bus");
  auto impl = std::make_unique<Impl>(**api);
  int r = impl->api.open_system(&impl->bus);
  if (r < 0) return fail(std::string("connect system bus: ") + std::strerror(-r));
  impl_ = std::move(impl);
  return {};
}

Result<std::string> ResolvedBus::GetLink(int32_t ifindex) {
  if (auto r = Connect(); !r) return std::unexpected(r.error());
  MessageRef reply{impl_->api};
  auto r = impl_->Call(
      kManagerPath, kManager, "GetLink",
      [&](const SdBus& api, sd_bus_message* m) { return api.message_append(m, "i", ifindex); },
      &reply);
  if (!r) return std::unexpected(r.error());
  const char* path = nullptr;
  // The path read here points into the reply message, so it is copied into a string before `reply`
  // goes out of scope.
  int rr = impl_->api.message_read(reply.m, "o", &path);
  if (rr < 0 || !path) return fail(std::string("read link path: ") + std::strerror(-rr));
  return std::string(path);
}

Result<> ResolvedBus::SetDNS(const std::string& link, int32_t family,
                             const std::vector<uint8_t>& addr) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNS", [&](const SdBus& api, sd_bus_message* m) {
    // Builds an array holding a single (family, address bytes) struct. After a failed step the
    // remaining ones are skipped and the first error reaches Call. The bytes are sent as given, so
    // `addr` must have the length that `family` implies.
    int r = api.message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = api.message_open_container(m, 'r', "iay");
    if (r >= 0) r = api.message_append(m, "i", family);
    if (r >= 0) r = api.message_append_array(m, 'y', addr.data(), addr.size());
    if (r >= 0) r = api.message_close_container(m);
    if (r >= 0) r = api.message_close_container(m);
    return r;
  });
}

Result<> ResolvedBus::SetDomains(const std::string& link,
                                 const std::vector<std::pair<std::string, bool>>& domains) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDomains", [&](const SdBus& api, sd_bus_message* m) {
    int r = api.message_open_container(m, 'a', "(sb)");
    for (const auto& [d, routing_only] : domains) {
      // Stops at the first failure, since the next append would overwrite the error in `r`. An
      // empty list skips the loop and sends an empty array.
      if (r < 0) break;
      // A D-Bus boolean is read from the variable arguments as an int, hence 1 or 0.
      r = api.message_append(m, "(sb)", d.c_str(), routing_only ? 1 : 0);
    }
    if (r >= 0) r = api.message_close_container(m);
    return r;
  });
}

Result<> ResolvedBus::SetDefaultRoute(const std::string& link, bool on) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(
      link.c_str(), kLink, "SetDefaultRoute",
      [&](const SdBus& api, sd_bus_message* m) { return api.message_append(m, "b", on ? 1 : 0); });
}

// `mode` is passed on as a plain string without a check here; a refusal by the service comes back
// as the error of the call.
Result<> ResolvedBus::SetDNSSEC(const std::string& link, const std::string& mode) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNSSEC", [&](const SdBus& api, sd_bus_message* m) {
    return api.message_append(m, "s", mode.c_str());
  });
}

Result<> ResolvedBus::SetDNSOverTLS(const std::string& link, const std::string& mode) {
  if (auto r = Connect(); !r) return r;
  return impl_->Call(link.c_str(), kLink, "SetDNSOverTLS",
                     [&](const SdBus& api, sd_bus_message* m) {
                       return api.message_append(m, "s", mode.c_str());
                     });
}

Result<> ResolvedBus::FlushCaches() {
  if (auto r = Connect(); !r) return r;
  // The method takes no arguments, so the lambda adds nothing and its 0 counts as success in Call.
  // It goes to the manager object and needs no link path.
  return impl_->Call(kManagerPath, kManager, "FlushCaches",
                     [](const SdBus&, sd_bus_message*) { return 0; });
}

}  // namespace tavelo::dns
