/*
 * Tests read_worker_config and its helpers against the real process environment. Each test starts
 * with every variable in kVars removed and HOME pointing at a fresh temporary directory, then sets
 * only what it checks; SetUp saves earlier values and TearDown puts them back. The cases cover
 * defaults, splitting of the controller URL list, the discovery switch, label JSON parsing, and
 * the node-id file kept under HOME. That file is created holding a random version-4 UUID when
 * absent, trimmed when read, and replaced when a symlink, FIFO or oversized file sits at its name.
 */
#include "config/worker_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/subprocess.hpp"

namespace mrvn::config {
namespace {

// Every variable the code under test reads; clearing them all keeps values from the surrounding
// shell out of the cases.
const char* const kVars[] = {"MRVN_CONTROLLER_URLS", "NODE_LABELS",   "DISCOVERY_ENABLED",       "MRVN_CLUSTER",
                             "MRVN_DISCOVERY_PORT",  "NODE_DISPLAY_NAME", "MRVN_WORKER_HEALTH_PORT", "MRVN_HEALTH_BIND",
                             "MRVN_SELF_ENROLL_FILE", "NODE_ID",      "HOME"};

class WorkerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Only variables that were set are saved, so one that started unset stays unset after
      // TearDown.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // Clearing first removes whatever a test set, including variables that had no earlier value to
    // restore.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Fails the test but still returns a default WorkerConfig when reading fails, so the caller's
  // checks run instead of touching an empty result.
  WorkerConfig read() {
    auto c = read_worker_config();
    EXPECT_TRUE(c.has_value());
    return c.value_or(WorkerConfig{});
  }
  testing::TempDir home_;
  std::map<std::string, std::string> saved_;
};

TEST_F(WorkerConfigTest, Defaults) {
  const auto c = read();
  EXPECT_TRUE(c.controller_urls.empty());
  EXPECT_TRUE(c.labels.empty());
  EXPECT_TRUE(c.discovery_enabled);
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.discovery_port, 48700);
  EXPECT_FALSE(c.display_name);
  EXPECT_EQ(c.health_port, 8001);
  EXPECT_EQ(c.health_bind, "127.0.0.1");
  EXPECT_FALSE(c.self_enroll_file);
}

TEST_F(WorkerConfigTest, ControllerUrlsAreTrimmedAndEmptyPiecesDropped) {
  ::setenv("MRVN_CONTROLLER_URLS", " wss://a:8443 ,, wss://b:9443 ,", 1);
  const auto c = read();
  EXPECT_EQ(c.controller_urls, (std::vector<std::string>{"wss://a:8443", "wss://b:9443"}));
  EXPECT_FALSE(c.discovery_enabled);  // unset with URLs
}

TEST_F(WorkerConfigTest, DiscoverySwitch) {
  struct Case {
    const char* value;
    bool urls;
    bool expected;
  };
  // Only lowercase "false" turns discovery off; any other set value, such as "FALSE" or "0", turns
  // it on, even with URLs present, which otherwise default it to off.
  const Case cases[] = {{"false", true, false}, {"FALSE", true, true}, {"0", false, true}, {"true", true, true},
                        {"false", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.urls ? " with urls" : ""));
    ::setenv("DISCOVERY_ENABLED", c.value, 1);
    // The environment carries over between iterations, so cases without URLs must unset them
    // explicitly.
    if (c.urls) {
      ::setenv("MRVN_CONTROLLER_URLS", "wss://a:1", 1);
    } else {
      ::unsetenv("MRVN_CONTROLLER_URLS");
    }
    EXPECT_EQ(read().discovery_enabled, c.expected);
  }
}

TEST_F(WorkerConfigTest, Labels) {
  // A JSON object of string values only; std::map orders the keys, so input order does not matter.
  EXPECT_EQ(parse_node_labels(R"({"b":"2","a":"1"})"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Any non-string value, a non-object, trailing text or bytes before the opening brace give an
  // empty map, never a partial one; a repeated key keeps its last value.
  EXPECT_TRUE(parse_node_labels(R"({"a":"1","n":2})").empty());
  EXPECT_TRUE(parse_node_labels(R"(["a"])").empty());
  EXPECT_TRUE(parse_node_labels(R"({"a":"1"} x)").empty());
  EXPECT_EQ(parse_node_labels(R"({"a":"1","a":"2"})").at("a"), "2");
  EXPECT_TRUE(parse_node_labels("\xEF\xBB\xBF{\"a\":\"1\"}").empty());
}

TEST_F(WorkerConfigTest, UntrimmedTextsAndEmptyBind) {
  ::setenv("MRVN_CLUSTER", " blue ", 1);
  ::setenv("MRVN_HEALTH_BIND", "", 1);
  ::setenv("NODE_ID", " id-1 ", 1);
  const auto c = read();
  EXPECT_EQ(c.cluster, " blue ");
  EXPECT_EQ(c.health_bind, "127.0.0.1");
  EXPECT_EQ(c.node_id, " id-1 ");
}

TEST_F(WorkerConfigTest, NodeIdFileIsCreatedThenReadBack) {
  const auto c = read();
  // Lowercase version-4 UUID layout: the third group begins with 4 and the fourth with 8, 9, a or
  // b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(c.node_id, uuid)) << c.node_id;
  const auto path = home_.file(".gpu-morvane-node-id");
  EXPECT_EQ(testing::read_text(path), c.node_id);  // no line end
  // A second read returns the stored id instead of generating another.
  EXPECT_EQ(read().node_id, c.node_id);
}

TEST_F(WorkerConfigTest, NodeIdFileIsTrimmedAndLeftUnchanged) {
  const auto path = home_.file(".gpu-morvane-node-id");
  testing::write_text(path, "  abc-123 \n");
  // The id is trimmed when read, but the file itself is not rewritten.
  EXPECT_EQ(read().node_id, "abc-123");
  EXPECT_EQ(testing::read_text(path), "  abc-123 \n");
}

TEST_F(WorkerConfigTest, NodeIdNeverFollowsALinkPlantedAtTheFileName) {
  const auto path = home_.file(".gpu-morvane-node-id");
  const auto victim = home_.file("victim");
  testing::write_text(victim, "");  // blank: a new id is made
  // The id's file name is a symlink to another file; reading must leave the target as it was and
  // put a regular file holding a new id in the link's place.
  std::filesystem::create_symlink(victim, path);
  const auto c = read();
  EXPECT_EQ(testing::read_text(victim), "");  // not written through the link
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_text(path), c.node_id);
}

// What someone else may plant at the name (in /tmp anyone can) is not
// read: the worker neither waits on a FIFO nor takes a large file's text;
// a new id replaces it.
TEST_F(WorkerConfigTest, NodeIdFileThatIsNoSmallRegularFileIsReplaced) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
      {"larger than 4096 bytes", [](const std::string& path) { testing::write_text(path, std::string(4097, 'a')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home_.file(".gpu-morvane-node-id");
    // Removed first so the previous case's file does not decide this one.
    std::filesystem::remove(path);
    c.plant(path);
    const auto id = read().node_id;
    // 36 characters is a hyphenated UUID.
    EXPECT_EQ(id.size(), 36u) << id;
    // symlink_status inspects the entry itself, so a link to a regular file would not pass.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(testing::read_text(path), id);
  }
}

TEST_F(WorkerConfigTest, NodeIdPathWithoutHome) {
  ::unsetenv("HOME");
  // Without HOME the file goes under /tmp; an empty HOME is joined as it stands, which puts the
  // file at the filesystem root.
  EXPECT_EQ(node_id_file_path(), "/tmp/.gpu-morvane-node-id");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(node_id_file_path(), "/.gpu-morvane-node-id");
}

}  // namespace
}  // namespace mrvn::config
