/*
 * Pins down the JSON field readers by their results and by the exact wording of their errors. The
 * first test compares a table of calls on one fixed object as strings, then checks the results
 * that are not text. The second moves on to arrays and nested objects, whose readers hand an
 * element to a callback together with the place it came from, so that an error can name the whole
 * path. It ends with the helpers that write JSON.
 */
#include "support/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace fields = zun::json_fields;
using nlohmann::json;

// Every reader answers its value or the one wording of what is wrong.
TEST(JsonFields, ReadersAndTheirErrors) {
  // `big` is 4294967296, one more than the limit 4294967295 used below, so it is the smallest
  // number that is too large.
  const json object = json::parse(R"({"name":"a","none":null,"count":7,"minus":-5,"half":1.5,"big":4294967296,
                                     "flag":true,"list":[1],"thing":{}})");
  // A success becomes the fixed text "(value)", so a row that expects an error fails by comparison
  // instead of asking a good result for its error.
  const auto error_of = [](const auto& result) { return result ? std::string("(value)") : result.error(); };
  // The calls run while the table is built, before the loop compares anything. Rows that
  // dereference a result rely on it holding a value.
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"text", *fields::text(object, "name"), "a"},
      {"text missing", error_of(fields::text(object, "nope", "items[2]")), "missing field `nope` in items[2]"},
      {"text null", error_of(fields::text(object, "none")), "invalid type for `none`: expected a string, found null"},
      {"text of a number", error_of(fields::text(object, "count")),
       "invalid type for `count`: expected a string, found number"},
      {"text or fallback", *fields::text_or(object, "none", "kept"), "kept"},
      {"optional text of a flag", error_of(fields::optional_text(object, "flag", "items[0]")),
       "invalid type for `flag` in items[0]: expected a string or null, found boolean"},
      {"negative", error_of(fields::whole_number(object, "minus", 4294967295u)),
       "invalid value for `minus`: -5 is not an integer from 0 to 4294967295"},
      {"fraction", error_of(fields::whole_number_or(object, "half", 4294967295u, 0)),
       "invalid value for `half`: 1.5 is not an integer from 0 to 4294967295"},
      {"too large", error_of(fields::whole_number(object, "big", 4294967295u)),
       "invalid value for `big`: 4294967296 is not an integer from 0 to 4294967295"},
      {"number of a text", error_of(fields::whole_number(object, "name", 9)),
       "invalid type for `name`: expected an integer from 0 to 9, found string"},
      {"number missing", error_of(fields::whole_number(object, "nope", 9)), "missing field `nope`"},
      {"boolean of a number", error_of(fields::boolean_or(object, "count", false)),
       "invalid type for `count`: expected a boolean, found number"},
      {"array of an object", error_of(fields::optional_array(object, "thing")),
       "invalid type for `thing`: expected an array, found object"},
      {"object of an array", error_of(fields::optional_object(object, "list")),
       "invalid type for `list`: expected an object, found array"},
      {"no object", error_of(fields::expect_object(json::array(), "a snapshot object")),
       "invalid type: expected a snapshot object, found array"},
      {"no object at a place", error_of(fields::expect_object(json(3), "an item object", "items[1]")),
       "invalid type for items[1]: expected an item object, found number"},
      {"element where", fields::element_where("waits", 2, "items[0]"), "waits[2] in items[0]"},
      {"member where", fields::member_where("continues", "items[0]"), "continues in items[0]"},
      {"member where at the top", fields::member_where("agentProcess"), "agentProcess"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  EXPECT_EQ(*fields::whole_number(object, "count", 9), 7u);
  // A null member takes the fallback just as a missing one would.
  EXPECT_EQ(*fields::whole_number_or(object, "none", 9, 4), 4u);
  EXPECT_TRUE(*fields::boolean_or(object, "flag", false));
  EXPECT_EQ(*fields::optional_text(object, "none"), std::nullopt);
  // A missing array is a null pointer inside a good result, not an error.
  EXPECT_EQ(*fields::optional_array(object, "nope"), nullptr);
}

// An array's elements are read in order, and an object member as a record of its own;
// the first bad one ends the reading and names its place.
TEST(JsonFields, ArraysAndMembersOfRecords) {
  // Passing `where` on is what puts the element's place into the error text.
  const auto read = [](const json& element, const std::string& where) -> zun::Result<std::string> {
    return fields::text(element, "id", where);
  };
  const json good = json::parse(R"({"items":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ(*fields::array_of<std::string>(good, "items", read), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fields::array_of<std::string>(json::object(), "items", read)->empty());
  const json bad = json::parse(R"({"items":[{"id":"a"},{}]})");
  // The second element gets the place "items[1] in S1", built from the index and the outer place,
  // and the reader puts its own message in front.
  EXPECT_EQ(fields::array_of<std::string>(bad, "items", read, "S1").error(), "missing field `id` in items[1] in S1");

  const json member = json::parse(R"({"next":{"id":"c"},"none":null,"bad":{},"list":[]})");
  EXPECT_EQ(*fields::object_of<std::string>(member, "next", read), std::optional<std::string>("c"));
  // Null and absent both give an empty optional without an error; a member of the wrong type does
  // not.
  EXPECT_EQ(*fields::object_of<std::string>(member, "none", read), std::nullopt);
  EXPECT_EQ(*fields::object_of<std::string>(member, "nope", read), std::nullopt);
  EXPECT_EQ(fields::object_of<std::string>(member, "bad", read, "items[0]").error(),
            "missing field `id` in bad in items[0]");
  EXPECT_EQ(fields::object_of<std::string>(member, "list", read).error(),
            "invalid type for `list`: expected an object, found array");

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An empty list writes no key at all, which is why the dump below holds `numbers` alone.
  fields::put_list(out, "empty", std::vector<int>{}, [](int n) { return n; });
  fields::put_list(out, "numbers", std::vector<int>{1, 2}, [](int n) { return n * 10; });
  EXPECT_EQ(out.dump(), R"({"numbers":[10,20]})");
  EXPECT_EQ(fields::text_or_null(std::nullopt).dump(), "null");
}

}  // namespace
