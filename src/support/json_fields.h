#pragma once
// Typed reading of a JSON object's members, with one wording for what is wrong.
// `where` names the object's place in its document ("items[0]"); empty for the top.
// The errors, as clauses:
//   "missing field `<key>` in <where>"
//   "invalid type for `<key>` in <where>: expected <what>, found <JSON type>"
//   "invalid value for `<key>` in <where>: <n> is not an integer from 0 to <max>"
// (" in <where>" only when there is a where).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::json_fields {

using nlohmann::json;

// "invalid type: expected <what>, found <JSON type>" for a value that is no object;
// "invalid type for <where>: …" when it has a where.
Status expect_object(const json& value, std::string_view what, std::string_view where = {});

// Required members: missing is an error, and so is null.
Result<std::string> text(const json& object, const char* key, std::string_view where = {});
Result<std::uint64_t> whole_number(const json& object, const char* key, std::uint64_t max,
                                   std::string_view where = {});

// Members that may be left out: missing or null gives the fallback.
Result<std::string> text_or(const json& object, const char* key, std::string fallback, std::string_view where = {});
Result<std::uint64_t> whole_number_or(const json& object, const char* key, std::uint64_t max, std::uint64_t fallback,
                                      std::string_view where = {});
Result<bool> boolean_or(const json& object, const char* key, bool fallback, std::string_view where = {});

// A text that may be null: missing or null gives nullopt.
Result<std::optional<std::string>> optional_text(const json& object, const char* key, std::string_view where = {});

// An array or object member; missing or null gives nullptr.
Result<const json*> optional_array(const json& object, const char* key, std::string_view where = {});
Result<const json*> optional_object(const json& object, const char* key, std::string_view where = {});

// "<key>[<index>]", or "<key>[<index>] in <where>": the where of an array's element.
std::string element_where(const char* key, std::size_t index, std::string_view where = {});

// Every element of the array member `key` read by `read(element, element_where)`,
// which answers a Result<T>; missing or null gives none. The first error ends it.
template <class T, class Read>
Result<std::vector<T>> array_of(const json& object, const char* key, Read read, std::string_view where = {}) {
  ZUN_TRY_LET(array, optional_array(object, key, where));
  std::vector<T> out;
  for (std::size_t i = 0; array && i < array->size(); ++i) {
    ZUN_TRY_LET(element, read((*array)[i], element_where(key, i, where)));
    out.push_back(std::move(element));
  }
  return out;
}

// "<key>", or "<key> in <where>": the where of an object member.
std::string member_where(const char* key, std::string_view where = {});

// The object member `key` read by `read(member, member_where)`, which answers a
// Result<T>; missing or null gives nullopt.
template <class T, class Read>
Result<std::optional<T>> object_of(const json& object, const char* key, Read read, std::string_view where = {}) {
  ZUN_TRY_LET(member, optional_object(object, key, where));
  if (!member) return std::optional<T>();
  ZUN_TRY_LET(value, read(*member, member_where(key, where)));
  return std::optional<T>(std::move(value));
}

// The writing side: sets `key` to the array of `write(element)` for each element of a
// list that is not empty; an empty list leaves the member out.
template <class Json, class T, class Write>
void put_list(Json& object, const char* key, const std::vector<T>& list, Write write) {
  if (list.empty()) return;
  Json array = Json::array();
  for (const T& element : list) array.push_back(write(element));
  object[key] = std::move(array);
}

// A text that may be null, for writing.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value);

}  // namespace zun::json_fields
