#pragma once

#include <memory>

namespace velka {

// A C library's object owned by a unique_ptr that releases it with the
// library's own free function, e.g. Owned<X509, X509_free>.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace velka
