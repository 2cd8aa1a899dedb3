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

// "<where>[<index>]", or "<key>[<index>] in <where>": the where of an array's element.
std::string element_where(const char* key, std::size_t index, std::string_view where = {});

}  // namespace zun::json_fields
