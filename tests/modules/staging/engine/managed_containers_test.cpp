/*
 * Tests the name rules that decide which containers count as managed engines. These cover prefix
 * matching on a name as given, the same match after one leading slash is removed, and the name
 * taken from a Docker listing.
 */
#include "modules/staging/engine/managed_containers.hpp"

#include <gtest/gtest.h>

namespace mrvn::staging::engine {
namespace {

TEST(ManagedContainers, RecognisesEnginePrefixesOnly) {
  struct Case {
    std::string_view name;
    bool has_prefix;
    bool is_managed;
  };
  // Prefixes are case-sensitive and need their dash, so "Recipe-x", "recipe" and "inference-1" do
  // not match.
  const Case cases[] = {
      {"recipe-llama-1", true, true},
      {"bench-infer-7", true, true},
      {"engine-test-a", true, true},
      {"infer-x", true, true},
      {"/recipe-llama-1", false, true},
      // At most one "/" is removed.
      {"//recipe-llama-1", false, false},
      {"Recipe-x", false, false},
      {"inference-1", false, false},
      {"mrvn-app-web", false, false},
      {"recipe", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_managed_container_prefix(c.name), c.has_prefix);
    EXPECT_EQ(is_managed_container_name(c.name), c.is_managed);
  }
}

TEST(ManagedContainers, ListedNameDropsEveryLeadingSlash) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(listed_container_name(Names{"/recipe-llama-1"}), "recipe-llama-1");
  EXPECT_EQ(listed_container_name(Names{"recipe-llama-1"}), "recipe-llama-1");
  // Only the first listed name is used, with all of its leading slashes removed.
  EXPECT_EQ(listed_container_name(Names{"//recipe-llama-1", "/other"}), "recipe-llama-1");
  EXPECT_EQ(listed_container_name(Names{"///"}), "");
  EXPECT_EQ(listed_container_name(Names{}), std::nullopt);
}

}  // namespace
}  // namespace mrvn::staging::engine
