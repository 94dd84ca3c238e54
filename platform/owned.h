#pragma once

// FreeWith turns a C library's free function into a unique_ptr deleter, so
// every OpenSSL, curl and zstd object has an owner from the line it is made:
//   using SslPtr = std::unique_ptr<SSL, platform::FreeWith<SSL_free>>;

namespace platform {

template <auto FreeFn>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};

}  // namespace platform
