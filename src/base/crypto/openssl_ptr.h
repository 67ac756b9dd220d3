// An owning pointer to an OpenSSL object, freed with that object's own free function. For
// the OpenSSL adapters in base/crypto only.
#pragma once

#include <memory>

namespace tavelo::base {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

}  // namespace tavelo::base
