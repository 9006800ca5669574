/*
 * Checks how an update marker is parsed from text, written to disk and decoded from a file. The
 * first test feeds a table of JSON texts to `parse_update_marker` and expects either one exact
 * marker or a refusal. The second writes markers with `write_update_marker` and checks four
 * things: the pretty text, mode 0600, a round trip through `decode_update_marker`, and that the
 * file is replaced with no temporary left beside it. The last test expects anything other than a
 * regular marker file to decode as none.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handover/rollback/update_marker.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace fs = std::filesystem;

// Each case pairs a text with the marker it must give, or nullopt when it must be refused. The
// refusals cover a wrong type for a known member, a missing `updated_at_ms`, any key given twice,
// a fraction, and 9223372036854775808, which is one past the largest int64. They also cover
// trailing text, an array at the top and the empty string.
TEST(UpdateMarker, ReadsMarkersAndRefusesEverythingElse) {
  // Sets every optional member, so a full read must fill all of them. The negative first boot
  // shows that boot values are not checked for sign.
  UpdateMarker full{.state = "fresh",
                    .version = "v1",
                    .updated_at_ms = 1700000000000,
                    .boots = {-5, 1700000000001},
                    .rolled_back = true,
                    .rollback_reason = "why"};
  // Members left unset keep their defaults. Its text shows four things: member order is free,
  // spaces around the object are allowed, an unknown member with a nested value is skipped, and a
  // null `rollback_reason` reads as absent.
  UpdateMarker minimal{.state = "odd", .version = "", .updated_at_ms = -3};
  // Only this marker carries `crash_loop_reason`. The next case puts a number there and must be
  // refused, not skipped.
  UpdateMarker loop{.state = "crash_loop", .version = "v1", .updated_at_ms = 1, .crash_loop_reason = "loop"};
  struct Case {
    const char* text;
    std::optional<UpdateMarker> marker;
  };
  const Case cases[] = {
      {R"({"state":"fresh","version":"v1","updated_at_ms":1700000000000,"boots":[-5,1700000000001],)"
       R"("rolled_back":true,"rollback_reason":"why"})",
       full},
      {R"( {"version":"","state":"odd","updated_at_ms":-3,"extra":{"a":[1]},"rollback_reason":null} )", minimal},
      {R"({"state":"crash_loop","version":"v1","updated_at_ms":1,"crash_loop_reason":"loop"})", loop},
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"crash_loop_reason":1})", std::nullopt},
      {R"({"state":"fresh","version":"v1"})", std::nullopt},                                  // no updated_at_ms
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"state":"stable"})", std::nullopt},  // key twice
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"x":1,"x":2})", std::nullopt},       // unknown twice
      {R"({"state":"fresh","version":"v1","updated_at_ms":1.5})", std::nullopt},
      {R"({"state":"fresh","version":"v1","updated_at_ms":9223372036854775808})", std::nullopt},
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"boots":[1,"2"]})", std::nullopt},
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"rolled_back":0})", std::nullopt},
      {R"({"state":"fresh","version":"v1","updated_at_ms":1,"rollback_reason":5})", std::nullopt},
      {R"({"state":1,"version":"v1","updated_at_ms":1})", std::nullopt},
      {R"({"state":"fresh","version":"v1","updated_at_ms":1} x)", std::nullopt},
      {R"(["fresh"])", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the text after the check names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(parse_update_marker(c.text), c.marker) << c.text;
}

TEST(UpdateMarker, WritesThePrettyFormPrivatelyAndReplacesItWhole) {
  testing::TempDir dir;
  // The marker goes under a `state/nested` directory that does not exist yet. The successful write
  // below shows that the writer makes the missing parents.
  const fs::path path = update_marker_path(fs::path(dir.path()) / "state" / "nested");
  EXPECT_EQ(path.filename(), "workerd-update.json");
  // The quote in the version checks escaping: `b"1` must appear as `b\"1` in the file.
  UpdateMarker marker{.state = "fresh", .version = "b\"1", .updated_at_ms = 42};
  ASSERT_TRUE(write_update_marker(path, marker).has_value());
  // Defaults are written out, not left out. Empty boots show as `[]`, `rolled_back` as false and
  // `rollback_reason` as null. The form uses a two-space indent and has no final newline.
  EXPECT_EQ(testing::read_text(path.string()),
            "{\n  \"state\": \"fresh\",\n  \"version\": \"b\\\"1\",\n  \"updated_at_ms\": 42,\n  \"boots\": [],\n"
            "  \"rolled_back\": false,\n  \"rollback_reason\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only owner
  // read and write may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  marker.state = "rolled_back";
  marker.boots = {1, 2, 3};
  marker.rolled_back = true;
  marker.rollback_reason = "r";
  // A second write over the existing file must replace its whole content.
  ASSERT_TRUE(write_update_marker(path, marker).has_value());
  EXPECT_EQ(decode_update_marker(path), marker);
  // A non-empty array is written one element per line at a four-space indent.
  EXPECT_EQ(testing::read_text(path.string()),
            "{\n  \"state\": \"rolled_back\",\n  \"version\": \"b\\\"1\",\n  \"updated_at_ms\": 42,\n  \"boots\": [\n"
            "    1,\n    2,\n    3\n  ],\n  \"rolled_back\": true,\n  \"rollback_reason\": \"r\"\n}");
  // The crash loop's record is written only when there is one.
  marker.state = "crash_loop";
  marker.rolled_back = false;
  // Clearing the reason makes it null again in the file, which the check below relies on.
  marker.rollback_reason.reset();
  marker.crash_loop_reason = "c";
  ASSERT_TRUE(write_update_marker(path, marker).has_value());
  EXPECT_EQ(decode_update_marker(path), marker);
  // `crash_loop_reason` comes after every other member and only when it is set.
  EXPECT_TRUE(testing::read_text(path.string())
                  .ends_with("  \"rolled_back\": false,\n  \"rollback_reason\": null,\n  \"crash_loop_reason\": \"c\"\n}"));
  // Only the marker is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A bare file name has no parent directory, so the write fails with this error before anything
  // is made.
  const auto no_parent = write_update_marker("workerd-update.json", marker);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().to_string(), "update marker has no parent");
}

TEST(UpdateMarker, AFileThatIsNoMarkerReadsAsNone) {
  testing::TempDir dir;
  // A missing file reads as none, not as an error.
  EXPECT_FALSE(decode_update_marker(dir.file("missing")).has_value());
  EXPECT_FALSE(decode_update_marker(dir.path()).has_value());  // a directory
  // A FIFO with no writer: opening it for reading in the usual blocking way would wait for ever.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(decode_update_marker(dir.file("fifo")).has_value());  // never blocks on a FIFO
  testing::write_text(dir.file("m"), R"({"state":"stable","version":"v","updated_at_ms":7})");
  ASSERT_TRUE(decode_update_marker(dir.file("m")).has_value());
  // The link points at the valid marker written just above.
  fs::create_symlink(dir.file("m"), dir.file("link"));
  // The same marker reached through a symbolic link reads as none, so decoding does not follow
  // links.
  EXPECT_FALSE(decode_update_marker(dir.file("link")).has_value());
}

}  // namespace
}  // namespace mrvn::handover
