/*
 * Reads typed members out of JSON objects and reports a missing or ill-typed one as an error text
 * instead of an exception. `text` and `whole_number` insist on the member, while the `_or` and
 * `optional_` readers take a missing member and a null alike as not given. Callers first pass a
 * value through `expect_object`, since a lookup in anything else finds nothing and would look like
 * a missing field. The `where` texts name the place in the document, and element_where and
 * member_where build them for nested values.
 */
#include "support/json_fields.h"

namespace zun::json_fields {
namespace {

// "config" gives " in config"; an empty place adds nothing to the message.
std::string where_suffix(std::string_view where) { return where.empty() ? "" : " in " + std::string(where); }

// Returns the bare error, which converts to a Result of whatever value type the caller has. The
// text names the value's type but does not show the value.
std::unexpected<std::string> wrong_type(const char* key, std::string_view expected, const json& value,
                                        std::string_view where) {
  return fail(std::string("invalid type for `") + key + "`" + where_suffix(where) + ": expected " +
              std::string(expected) + ", found " + value.type_name());
}

std::unexpected<std::string> missing(const char* key, std::string_view where) {
  return fail(std::string("missing field `") + key + "`" + where_suffix(where));
}

// The member, or nullptr when missing or null.
const json* present(const json& object, const char* key) {
  // The pointer leads into `object`, so it holds only while that object lives unchanged.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A whole number within [0, max]; negative, fractional or larger numbers are refused,
// never wrapped.
Result<std::uint64_t> read_whole_number(const json& value, const char* key, std::uint64_t max,
                                        std::string_view where) {
  const std::string expected = "an integer from 0 to " + std::to_string(max);
  const auto refuse = [&](const std::string& shown) {
    return fail(std::string("invalid value for `") + key + "`" + where_suffix(where) + ": " + shown + " is not " +
                expected);
  };
  // Must come before is_number_integer, which is true for unsigned numbers as well. The parser
  // stores negative numbers as signed, so -1 is refused by the second test. With a `max` of 100,
  // 100 is returned and 101 gives "101 is not an integer from 0 to 100".
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return refuse(std::to_string(n));
    return n;
  }
  if (value.is_number_integer()) return refuse(std::to_string(value.get<std::int64_t>()));
  // 2.0 is refused here too, as is a whole number too large for 64 bits, which the parser turns
  // into a float.
  if (value.is_number_float()) return refuse(value.dump());
  return wrong_type(key, expected, value, where);
}

Result<const json*> member_of_kind(const json& object, const char* key, json::value_t kind, std::string_view expected,
                                   std::string_view where) {
  const json* value = present(object, key);
  // A null pointer is a success that means "not given"; only a member of another kind is an error.
  if (!value) return nullptr;
  if (value->type() != kind) return wrong_type(key, expected, *value, where);
  return value;
}

}  // namespace

Status expect_object(const json& value, std::string_view what, std::string_view where) {
  if (value.is_object()) return {};
  const std::string place = where.empty() ? "" : " for " + std::string(where);
  return fail("invalid type" + place + ": expected " + std::string(what) + ", found " + value.type_name());
}

Result<std::string> text(const json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return missing(key, where);
  // A null is a wrong type here, not a missing field.
  if (!it->is_string()) return wrong_type(key, "a string", *it, where);
  return it->get<std::string>();
}

Result<std::uint64_t> whole_number(const json& object, const char* key, std::uint64_t max, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return missing(key, where);
  return read_whole_number(*it, key, max, where);
}

Result<std::string> text_or(const json& object, const char* key, std::string fallback, std::string_view where) {
  const json* value = present(object, key);
  // The fallback stands in for an absent value only; one of the wrong type is still an error.
  if (!value) return fallback;
  if (!value->is_string()) return wrong_type(key, "a string", *value, where);
  return value->get<std::string>();
}

Result<std::uint64_t> whole_number_or(const json& object, const char* key, std::uint64_t max, std::uint64_t fallback,
                                      std::string_view where) {
  const json* value = present(object, key);
  // The fallback is returned as it is, without a check against `max`.
  if (!value) return fallback;
  return read_whole_number(*value, key, max, where);
}

Result<bool> boolean_or(const json& object, const char* key, bool fallback, std::string_view where) {
  const json* value = present(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) return wrong_type(key, "a boolean", *value, where);
  return value->get<bool>();
}

Result<std::optional<std::string>> optional_text(const json& object, const char* key, std::string_view where) {
  const json* value = present(object, key);
  // Spelled out so that the Result is a success holding no text.
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(key, "a string or null", *value, where);
  return std::optional<std::string>(value->get<std::string>());
}

// The array is borrowed from `object`, not copied.
Result<const json*> optional_array(const json& object, const char* key, std::string_view where) {
  return member_of_kind(object, key, json::value_t::array, "an array", where);
}

Result<const json*> optional_object(const json& object, const char* key, std::string_view where) {
  return member_of_kind(object, key, json::value_t::object, "an object", where);
}

std::string element_where(const char* key, std::size_t index, std::string_view where) {
  // The parentheses make a std::string first, as two C strings cannot be added. "servers", 2 and
  // "config" give "servers[2] in config".
  return key + ("[" + std::to_string(index) + "]") + where_suffix(where);
}

std::string member_where(const char* key, std::string_view where) { return key + where_suffix(where); }

// Writes an explicit null for no value, which optional_text reads back as no value.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace zun::json_fields
