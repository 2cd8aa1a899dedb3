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

// Forwarding an error to the caller, for functions that answer a Result or Status:
//   ZUN_TRY(write_file(path, text));               // a Status or a Result whose value is not needed
//   ZUN_TRY_LET(record, read_record(path));        // declares `record` as the value
// Declaration-form macros rather than a statement expression, which -Wpedantic rejects.
#define ZUN_TRY(expr)                                                          \
  do {                                                                         \
    if (auto zun_try_result_ = (expr); !zun_try_result_)                       \
      return ::zun::fail(std::move(zun_try_result_).error());                  \
  } while (false)

#define ZUN_TRY_LET(name, expr)                                              \
  auto name##_try_result_ = (expr);                                          \
  if (!name##_try_result_) return ::zun::fail(std::move(name##_try_result_).error()); \
  auto name = std::move(*name##_try_result_)
