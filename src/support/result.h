#pragma once
// Every back-end operation answers either its value or one finished error text.
#include <expected>
#include <string>
#include <utility>

namespace zun {

// Beware with libc++ 16 (the macOS toolchain's): std::expected may keep its has-value
// flag in the tail padding of T, and constructing a trivially copyable T that has tail
// padding (std::optional of a struct whose last member is a std::optional, say)
// overwrites it. Answer such values through an out-parameter instead.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zun
