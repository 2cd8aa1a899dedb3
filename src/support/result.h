#pragma once
// Every back-end operation answers either its value or one finished error text.
#include <expected>
#include <string>
#include <utility>

namespace zun {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zun
