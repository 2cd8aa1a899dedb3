#include "driver/failure_text.h"

#include <cstddef>
#include <initializer_list>

#include "support/text_cursor.h"

namespace zun::driver {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at `at` in `text`, in either case.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// A reading position in a failure text.
class Cursor : public text::Cursor {
 public:
  Cursor(std::string_view text, std::size_t at) : text::Cursor(text, at) {}

  // Skips white space; false when there was none and some was needed.
  bool spaces(bool needed) {
    const std::size_t from = at_;
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
    return !needed || at_ > from;
  }
  bool word(std::string_view lower_case) {
    if (!word_at(text_, at_, lower_case)) return false;
    at_ += lower_case.size();
    return true;
  }
  // A run of `least` to `most` letters, followed by no further letter.
  std::optional<std::string_view> letters(std::size_t least, std::size_t most) {
    std::size_t end = at_;
    while (end < text_.size() && is_letter(text_[end]) && end - at_ <= most) ++end;
    const std::size_t count = end - at_;
    if (count < least || count > most) return std::nullopt;
    const std::string_view out = text_.substr(at_, count);
    at_ = end;
    return out;
  }
  // "(Europe/Berlin)": anything but ")" and white space, in parentheses.
  std::optional<std::string_view> zone() {
    if (!skip('(')) return std::nullopt;
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] != ')' && !is_space(text_[at_])) ++at_;
    if (at_ == from || !skip(')')) return std::nullopt;
    return text_.substr(from, at_ - 1 - from);
  }
  // A date before a time, when one comes first: "Dec 18, ", with `day_suffixes` "Dec 18th, ",
  // with `year_allowed` "Dec 18th, 2026 " too. Sets the date in `into` and moves past it
  // only when all of it reads.
  void date(WrittenClockTime& into, std::initializer_list<std::string_view> day_suffixes, bool year_allowed) {
    Cursor next = *this;
    const auto month = next.letters(3, 9);
    if (!month || !next.spaces(true)) return;
    const auto day = next.number(1, 2);
    if (!day) return;
    for (std::string_view suffix : day_suffixes)
      if (next.word(suffix)) break;
    Cursor with_year = next;
    std::optional<int> year;
    if (year_allowed) {
      with_year.skip(',');
      if (with_year.spaces(true)) year = with_year.number(4, 4);
      if (year) {
        with_year.skip(',');
        if (!with_year.spaces(true)) year.reset();
      }
    }
    Cursor without_year = next;
    without_year.skip(',');
    if (!year && !without_year.spaces(true)) return;
    into.month = *month;
    into.day = *day;
    into.year = year;
    *this = year ? with_year : without_year;
  }
  // "4:15pm", "4pm" (`minutes_needed` false), "4:24 PM", "4:24 p.m" (`dot_allowed`).
  bool clock(WrittenClockTime& into, bool minutes_needed, bool dot_allowed) {
    const auto hour = number(1, 2);
    if (!hour) return false;
    into.hour = *hour;
    if (skip(':')) {
      const auto minute = number(2, 2);
      if (!minute) return false;
      into.minute = *minute;
    } else if (minutes_needed) {
      return false;
    }
    spaces(false);
    into.pm = word("p");
    if (!into.pm && !word("a")) return false;
    if (dot_allowed) skip('.');
    return word("m");
  }
};

// What `attempt` finds after the first of the `openings` (lower case) at which it finds
// anything.
template <class Attempt>
auto first_found(std::string_view text, std::initializer_list<std::string_view> openings, Attempt attempt)
    -> decltype(attempt(std::size_t{})) {
  for (std::size_t at = 0; at < text.size(); ++at)
    for (std::string_view opening : openings)
      if (word_at(text, at, opening))
        if (auto found = attempt(at + opening.size())) return found;
  return std::nullopt;
}

// Three digits ending a word.
std::optional<int> status_code(Cursor& c) {
  const auto status = c.number(3, 3);
  if (!status || is_word(c.next())) return std::nullopt;
  return status;
}

}  // namespace

std::optional<WrittenClockTime> find_claude_reset(std::string_view text) {
  return first_found(text, {"resets"}, [&](std::size_t at) -> std::optional<WrittenClockTime> {
    Cursor c(text, at);
    if (!c.spaces(true)) return std::nullopt;
    WrittenClockTime out;
    c.date(out, {}, false);
    if (!c.clock(out, false, false)) return std::nullopt;
    c.spaces(false);
    const auto zone = c.zone();
    if (!zone) return std::nullopt;
    out.zone = *zone;
    return out;
  });
}

std::optional<WrittenClockTime> find_codex_reset(std::string_view text) {
  return first_found(text, {"try again at"}, [&](std::size_t at) -> std::optional<WrittenClockTime> {
    Cursor c(text, at);
    if (!c.spaces(true)) return std::nullopt;
    WrittenClockTime out;
    c.date(out, {"st", "nd", "rd", "th"}, true);
    if (!c.clock(out, true, true)) return std::nullopt;
    return out;
  });
}

std::optional<int> find_claude_status(std::string_view text) {
  return first_found(text, {"api error:"}, [&](std::size_t at) -> std::optional<int> {
    Cursor c(text, at);
    c.spaces(false);
    Cursor rejected = c;
    if (rejected.word("request rejected")) {
      rejected.spaces(false);
      if (rejected.skip('(')) c = rejected;
    }
    return status_code(c);
  });
}

std::optional<int> find_codex_status(std::string_view text) {
  return first_found(text, {"unexpected status", "last status:"}, [&](std::size_t at) -> std::optional<int> {
    Cursor c(text, at);
    c.spaces(false);
    return status_code(c);
  });
}

}  // namespace zun::driver
