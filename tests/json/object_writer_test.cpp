/*
 * ObjectWriter builds a JSON object whose members stay in the order they were written. optional
 * skips an absent value, while nullable writes null for it. take hands over the object and leaves
 * the writer empty. A repeated key keeps its first place but takes the last value.
 * append_new_member turns a null Value into an object and appends members to it, including into a
 * nested object.
 */
#include "json/object_writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/write.hpp"

namespace mrvn::json {
namespace {

TEST(ObjectWriter, MembersInWritingOrderWithAbsentAndNullMembers) {
  const std::optional<std::string> none;
  const std::optional<int> port = 8300;
  ObjectWriter writer;
  writer.required("b", 1)
      .optional("absent", none)
      .optional("port", port)
      .nullable("parent", none)
      .nullable("count", port)
      .required("a", "x");
  EXPECT_EQ(write_compact(writer.take()).value(), R"({"b":1,"port":8300,"parent":null,"count":8300,"a":"x"})");
  // The first take moved the built object out, so a second take yields an empty object.
  EXPECT_EQ(write_compact(writer.take()).value(), "{}");
}

TEST(ObjectWriter, AKeyWrittenTwiceKeepsItsPlaceAndTakesTheLaterValue) {
  const Value v = ObjectWriter().required("k", 1).required("m", 2).required("k", 3).take();
  EXPECT_EQ(write_compact(v).value(), R"({"k":3,"m":2})");
}

TEST(AppendNewMember, AppendsInOrderAndTheMembersAreFound) {
  Value v;  // null becomes an object
  append_new_member(v, "z", 1);
  append_new_member(v, "a", Value::object());
  append_new_member(v["a"], "inner", "x");
  EXPECT_EQ(write_compact(v).value(), R"({"z":1,"a":{"inner":"x"}})");
  EXPECT_EQ(v["z"], 1);
  EXPECT_TRUE(v.contains("a"));
  EXPECT_EQ(v.size(), 2u);
}

}  // namespace
}  // namespace mrvn::json
