#pragma once
// A reading position in a text, the base of the small hand-written readers (rule
// strings, failure texts). A step that does not match may have moved it: readers try
// alternatives on copies.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zun::text {

class Cursor {
 public:
  explicit Cursor(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

  bool done() const { return at_ >= text_.size(); }
  // The character at the position; '\0' at the end.
  char next() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool skip(char c) {
    if (next() != c) return false;
    ++at_;
    return true;
  }
  // `least` to `most` ASCII digits (at most 9, so no overflow), as many as there are.
  std::optional<int> number(int least, int most) {
    int value = 0;
    int count = 0;
    while (count < most && next() >= '0' && next() <= '9') {
      value = value * 10 + (text_[at_++] - '0');
      ++count;
    }
    if (count < least) return std::nullopt;
    return value;
  }

 protected:
  std::string_view text_;
  std::size_t at_;
};

}  // namespace zun::text
