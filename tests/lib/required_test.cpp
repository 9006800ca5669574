/*
 * Checks at compile time that Required<Table> has no default, rejects a literal null and cannot be
 * left out of a designated initializer, yet accepts a shared_ptr to a derived type. At run time it
 * checks that Required shares ownership with the pointer it was handed, and that a null pointer
 * raises Panic carrying the caller's source location.
 */
#include "lib/required.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>

namespace mrvn {
namespace {

struct Table {
  virtual ~Table() = default;
};
struct NamedTable final : Table {};

struct Settings {
  int limit = 0;
  Required<Table> table;
};

// True when T can be built naming only limit; Settings fails because its Required member cannot be
// defaulted.
template <class T>
concept BuildsWithOnlyALimit = requires { T{.limit = 1}; };

// Forgetting the object, or handing a literal null, does not compile.
static_assert(!std::is_default_constructible_v<Required<Table>>);
static_assert(!std::is_convertible_v<std::nullptr_t, Required<Table>>);
static_assert(!BuildsWithOnlyALimit<Settings>);
static_assert(std::is_convertible_v<std::shared_ptr<NamedTable>, Required<Table>>);

TEST(Required, SharesTheObjectItWasHandedThroughCopiesAndMoves) {
  const auto table = std::make_shared<NamedTable>();
  Settings settings{.limit = 2, .table = table};
  Settings moved = std::move(settings);
  const std::shared_ptr<Table>& shared = moved.table;
  EXPECT_EQ(shared.get(), table.get());
  EXPECT_EQ(moved.table.get(), table.get());
  // Moving Settings copies its Required member, so the source still points at the object and the
  // count is three: table, settings and moved.
  EXPECT_EQ(settings.table.get(), table.get());  // NOLINT(bugprone-use-after-move): moving copies
  EXPECT_EQ(table.use_count(), 3);
}

TEST(Required, ANullHandedInPanicsAtThePlaceThatHandedIt) {
  const std::shared_ptr<NamedTable> missing;
  // The line of the Settings initializer two lines below; where() must report that line, not one
  // inside Required.
  const unsigned line = __LINE__ + 2;
  try {
    const Settings settings{.limit = 1, .table = missing};
    ADD_FAILURE() << "a null was accepted";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "a required shared object was given as null");
    EXPECT_EQ(panic.where().line(), line);
    EXPECT_TRUE(std::string_view(panic.where().file_name()).ends_with("required_test.cpp"));
  }
}

}  // namespace
}  // namespace mrvn
