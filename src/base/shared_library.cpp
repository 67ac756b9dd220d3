/*
 * Wraps dlopen, dlsym and dlclose in an object that owns one loader handle. Open yields that
 * object or the loader's message, and Symbol looks up the addresses that Bind hands out. A move
 * leaves null in the source, so each handle is closed once.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace tavelo::base {

namespace {

std::string LoaderError() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  // RTLD_LOCAL: its symbols serve only the adapter that binds them.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("load " + name + ": " + LoaderError());
  return SharedLibrary(handle, name);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this check a self-move would close the very handle it keeps.
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::Symbol(const char* symbol) const {
  ::dlerror();  // a null symbol is legal: only dlerror tells a missing one apart
  void* address = ::dlsym(handle_, symbol);
  // A null address with no loader error pending counts as found and is returned as it is.
  if (address == nullptr) {
    const char* why = ::dlerror();
    if (why != nullptr) return fail(name_ + ": symbol " + symbol + ": " + why);
  }
  return address;
}

}  // namespace tavelo::base
