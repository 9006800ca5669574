/*
 * Exercises host_browse and host_mkdir on a temporary tree and on the live / and /var, then the
 * module wrapper: its name, command list, capability under MRVN_ENGINE_RUNTIME, and how bad
 * payloads and unknown commands become errors. Browse replies are compared as whole compact JSON,
 * which pins key and entry order, canonical paths, each entry's verdict and the scope object every
 * reply carries, errors included.
 */
#include "modules/host/host_module.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "json/write.hpp"
#include "modules/host/host_tree.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScope =
    R"({"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

std::vector<std::string> names_of(const json::Value& dirs) {
  std::vector<std::string> names;
  for (const auto& d : dirs) names.push_back(d["name"].get<std::string>());
  return names;
}

class HostBrowse : public testing::HostTree {};

// Hidden names are dropped except .cache, and the file and the file link are skipped. The link
// into /usr is dropped because its target is denied, and the self-loop because it resolves
// nowhere. alias is listed under its own name with a's path, the non-UTF-8 name becomes U+FFFD in
// both name and path, and entries are sorted by name.
TEST_F(HostBrowse, ListsSubdirectoriesByCanonicalPath) {
  for (const char* dir : {"b", "a", ".hidden", ".cache", "a/inner"}) fs::create_directories(root_ / dir);
  fs::create_directories(root_ / std::string("\xff"));  // not UTF-8
  std::ofstream(root_ / "file") << "x";
  fs::create_directory_symlink(root_ / "a", root_ / "alias");
  fs::create_directory_symlink("/usr", root_ / "system");     // denied where it leads
  fs::create_directory_symlink(root_ / "loop", root_ / "loop");  // resolves nowhere
  fs::create_symlink(root_ / "file", root_ / "file-link");

  // The trailing /./ must be normalised away, so the reply's path equals root_.
  const auto reply = host_browse(root_.native() + "/./");
  const std::string allowed = R"("verdict":"selectable","reason":"Allowed by the fixed node policy.")";
  const auto entry = [&](const std::string& name, const std::string& target) {
    return "{\"name\":\"" + name + "\",\"path\":\"" + (root_ / target).native() + "\"," + allowed + "}";
  };
  const std::string lossy = "\xEF\xBF\xBD";  // U+FFFD
  // parent is the directory above root_, and the browsed directory carries its own verdict too.
  EXPECT_EQ(compact(reply), "{\"path\":\"" + root_.native() + "\",\"exists\":true,\"parent\":\"" +
                                root_.parent_path().native() + "\",\"dirs\":[" + entry(".cache", ".cache") + "," +
                                entry("a", "a") + "," + entry("alias", "a") + "," + entry("b", "b") + "," +
                                entry(lossy, lossy) + "],\"scope\":" + std::string(kScope) + "," + allowed + "}");
}

TEST_F(HostBrowse, MissingDirectoryAndErrors) {
  fs::create_directories(root_ / "here");
  std::ofstream(root_ / "file") << "x";
  fs::create_directory_symlink("/usr", root_ / "system");
  const std::string scope(kScope);
  struct Case {
    const char* name;
    std::string path;
    std::string reply;
  };
  // A missing path under an allowed parent still gets a listing reply with exists false and its
  // parent. Behind the link to /usr, the error names the resolved /usr path rather than the link.
  // /etc is denied as a tree of its own and the volumes path under its denied prefix, and a file
  // fails with the OS error text.
  const std::vector<Case> cases = {
      {"missing under an allowed parent", (root_ / "here/new/deeper").native(),
       R"({"path":")" + (root_ / "here/new/deeper").native() + R"(","exists":false,"parent":")" +
           (root_ / "here/new").native() + R"(","dirs":[],"scope":)" + scope +
           R"(,"verdict":"selectable","reason":"Allowed by the fixed node policy."})"},
      {"missing behind a link", (root_ / "system/mrvn-none").native(),
       R"({"error":"\"/usr/mrvn-none\" is at or under the system directory /usr","scope":)" + scope + "}"},
      {"a system tree", "/etc", R"({"error":"\"/etc\" is at or under the system directory /etc","scope":)" + scope + "}"},
      {"under a denied tree", "/var/lib/docker/volumes",
       R"({"error":"\"/var/lib/docker/volumes\" is at or under the system directory /var/lib/docker","scope":)" +
           scope + "}"},
      {"a file", (root_ / "file").native(),
       R"j({"error":"cannot read directory: Not a directory (os error 20)","scope":)j" + scope + "}"},
      {"relative", "tmp", R"({"error":"path must be absolute","scope":)" + scope + "}"},
      {"traversal", "/tmp/../etc", R"({"error":"path traversal ('..') is not allowed","scope":)" + scope + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(host_browse(c.path)), c.reply);
  }
}

// Reads the live root, so it checks properties, not exact lists. Blank or whitespace-only input
// browses /, which has no parent and is only traversable. Names are sorted, exclude the system
// trees and hidden names other than .cache, and include tmp; home, root and var are traversable
// and every other entry selectable.
TEST_F(HostBrowse, RootAndVar) {
  for (const std::string blank : {"", "  "}) {
    const auto root = host_browse(blank);
    EXPECT_EQ(root["path"], "/");
    EXPECT_TRUE(root["parent"].is_null());
    EXPECT_EQ(root["verdict"], "traversable");
    const auto names = names_of(root["dirs"]);
    EXPECT_TRUE(std::ranges::is_sorted(names));
    for (const char* system : {"usr", "etc", "proc", "sys", "dev", "bin", "lib"}) {
      EXPECT_EQ(std::ranges::find(names, system), names.end()) << system;
    }
    for (const auto& d : root["dirs"]) {
      const auto name = d["name"].get<std::string>();
      EXPECT_TRUE(!name.starts_with('.') || name == ".cache") << name;
      const bool broad = name == "home" || name == "root" || name == "var";
      EXPECT_EQ(d["verdict"], broad ? "traversable" : "selectable") << name;
    }
    EXPECT_NE(std::ranges::find(names, "tmp"), names.end());
  }

  // lib stays selectable although a tree below it is denied, and run is not listed at all.
  const auto var = host_browse("/var");
  EXPECT_EQ(var["verdict"], "traversable");
  for (const auto& d : var["dirs"]) {
    if (d["name"] == "lib") {
      EXPECT_EQ(d["verdict"], "selectable");
    }
    EXPECT_NE(d["name"], "run");  // /var/run is denied
  }
}

class HostMkdir : public testing::HostTree {};

TEST_F(HostMkdir, CreatesWhereThePolicyAllows) {
  const auto reply = host_mkdir((root_ / "cache/models").native());
  ASSERT_TRUE(reply) << reply.error();
  // The reply repeats the canonical path and reports exists true; a second call with a trailing
  // slash succeeds on the existing directory.
  EXPECT_EQ(compact(*reply), R"({"ok":true,"path":")" + (root_ / "cache/models").native() + R"(","exists":true})");
  EXPECT_TRUE(fs::is_directory(root_ / "cache/models"));
  // Again: already there.
  EXPECT_TRUE(host_mkdir((root_ / "cache/models/").native()));

  // Through a link of an existing ancestor: created at its target, named
  // canonically.
  fs::create_directories(root_ / "disk");
  fs::create_directory_symlink(root_ / "disk", root_ / "link");
  // link is an existing ancestor, so it is resolved, and the reply names and creates the directory
  // under disk.
  const auto linked = host_mkdir((root_ / "link/hf").native());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["path"], (root_ / "disk/hf").native());
  EXPECT_TRUE(fs::is_directory(root_ / "disk/hf"));
}

TEST_F(HostMkdir, Refusals) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directory_symlink("/usr", root_ / "system");
  // A name that did not exist when the policy looked, and is a link when
  // the directory is made: it may lead anywhere, so nothing is made.
  fs::create_directories(root_ / "target");
  fs::create_directory_symlink(root_ / "target/away", root_ / "dangling");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"traversable", "/home", "Browse to a specific subdirectory before selecting a cache folder."},
      {"root", "/", "Browse to a specific subdirectory before selecting a cache folder."},
      {"system tree", "/usr/mrvn-test", "\"/usr/mrvn-test\" is at or under the system directory /usr"},
      {"link into a system tree", (root_ / "system/mrvn-test").native(),
       "\"/usr/mrvn-test\" is at or under the system directory /usr"},
      {"relative", "tmp/x", "path must be absolute"},
      {"traversal", (root_ / "a/../b").native(), "path traversal ('..') is not allowed"},
      {"blank", " ", "path is required"},
      {"a file on the way", (root_ / "file/sub").native(),
       "cannot create " + (root_ / "file/sub").native() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = host_mkdir(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The refusal came before anything was made.
  EXPECT_FALSE(fs::exists("/usr/mrvn-test"));

  const auto dangling = host_mkdir((root_ / "dangling/sub").native());
  ASSERT_FALSE(dangling);
  // Only the prefix is pinned, since the OS error that follows it is not fixed.
  EXPECT_TRUE(dangling.error().starts_with("cannot create " + (root_ / "dangling/sub").native() + ": "))
      << dangling.error();
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(root_ / "target/away"));
}

// The module exposes the two host commands in this order.
TEST(HostModule, CommandsCapabilityAndErrors) {
  const auto m = new_host_module();
  EXPECT_EQ(m->name(), "host");
  EXPECT_EQ(std::vector<std::string_view>(m->commands().begin(), m->commands().end()),
            (std::vector<std::string_view>{"cmd:host_mkdir", "cmd:host_browse"}));
  const auto ctx = mrvn::test::module_context();

  mrvn::test::ScopedEnv env;
  env.unset("MRVN_ENGINE_RUNTIME");
  auto cap = m->capability(*ctx);
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.detail, "fixed browse scope /; system paths excluded");
  // Any value other than unset turns the capability off here, and the same call reports a
  // different detail.
  env.set("MRVN_ENGINE_RUNTIME", "Process");
  cap = m->capability(*ctx);
  EXPECT_FALSE(cap.available);
  EXPECT_EQ(cap.detail, "host filesystem controls unavailable in process runtime");

  EXPECT_EQ(mrvn::test::error_text(mrvn::test::handle_command(*m, "cmd:host_mkdir", {{"path", "/home"}}, ctx)),
            "Browse to a specific subdirectory before selecting a cache folder.");
  // A non-string path counts as missing for mkdir, while browse treats it like a blank path and
  // lists /.
  EXPECT_EQ(mrvn::test::error_text(mrvn::test::handle_command(*m, "cmd:host_mkdir", {{"path", 5}}, ctx)),
            "path is required");
  const auto browse = mrvn::test::handle_command(*m, "cmd:host_browse", {{"path", 5}}, ctx);
  ASSERT_TRUE(browse);
  EXPECT_EQ((*browse)["path"], "/");
  // A command the module does not own is an error naming it.
  EXPECT_EQ(mrvn::test::error_text(mrvn::test::handle_command(*m, "cmd:host_status", nullptr, ctx)),
            "host owns no command cmd:host_status");
}

}  // namespace
}  // namespace mrvn::host
