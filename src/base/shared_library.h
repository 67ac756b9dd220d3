// A C library opened at run time instead of linked: for the libraries that only a feature
// switched on by configuration needs (the system bus, for one), so that an agent without
// that feature never maps them or their dependencies. The adapter of that library opens it
// on first use and keeps it for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace tavelo::base {

class SharedLibrary {
 public:
  // Opens the library by its file name ("libsystemd.so.0"), resolving every symbol now so
  // that a broken installation fails here rather than at some later call. The error names
  // the library and the loader's reason.
  static Result<SharedLibrary> Open(const std::string& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Closes the library: no function taken from it may be called afterwards.
  ~SharedLibrary();

  // Sets `fn` to the library's function `symbol`; the error names both when it is missing.
  template <typename Fn>
  Result<void> Bind(const char* symbol, Fn*& fn) const {
    auto address = Symbol(symbol);
    if (!address) return std::unexpected(address.error());
    fn = reinterpret_cast<Fn*>(*address);
    return {};
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Result<void*> Symbol(const char* symbol) const;

  void* handle_ = nullptr;
  std::string name_;
};

// An adapter's one function table, `Api::Load()` run by the first call. Never unloaded:
// objects of the library may still be in use at exit. A failed load is kept too, so every
// later call reports it without trying again.
template <typename Api>
Result<const Api*> LoadOnce() {
  static const auto* loaded = new Result<std::unique_ptr<Api>>(Api::Load());
  if (!*loaded) return std::unexpected(loaded->error());
  return loaded->value().get();
}

}  // namespace tavelo::base
