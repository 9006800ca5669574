/*
 * Tests how containerd's data roots are found: read_containerd_config_root parsing configuration
 * files written to temporary directories, decide_containerd_roots merging a parsed configuration
 * with a live containerd's answer, the two functions that derive roots from plugin directories,
 * and learn_containerd_roots running end to end without a live containerd. Most tests are tables
 * of cases, each run under SCOPED_TRACE so a failure names its case. The reader's result carries a
 * state (Absent, Read or Unreadable), the top-level root, the state directory, the plugin roots
 * and a problem text. decide_containerd_roots gets either a root list or an error text and either
 * returns roots or explains in unknown why none can be named.
 */
#include "containerd/containerd_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::containerd {
namespace {

namespace fs = std::filesystem;

// name is relative to the temporary directory and may contain a subdirectory; a '@' in text stands
// for that directory.
struct File {
  std::string name;
  std::string text;
};

// Each way of writing the root that containerd reads: every one gives
// /srv/ctrd-root.
TEST(ContainerdConfigRoot, EveryFormContainerdReadsGivesTheRoot) {
  // A UTF-8 byte order mark, which the reader must skip before the first key.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string what;
    std::vector<File> files;  // the first is the configuration
  };
  // Later files override earlier ones: an imported root replaces the importing file's root, an
  // empty root keeps the earlier value, and an import cycle must end without error.
  const std::vector<Case> cases = {
      {"plain", {{"config.toml", "version = 2\nroot = \"/srv/ctrd-root\"  # larger disk\n[plugins]\n"}}},
      {"literal", {{"config.toml", "root = '/srv/ctrd-root'\n"}}},
      {"multi-line literal", {{"config.toml", "root = '''\n/srv/ctrd-root'''\n"}}},
      {"multi-line basic", {{"config.toml", "root = \"\"\"\\\n  /srv/ctrd-root\"\"\"\n"}}},
      {"escape", {{"config.toml", "root = \"/srv/ctrd\\u002droot\"\n"}}},
      {"quoted key", {{"config.toml", "\"root\" = \"/srv/ctrd-root\"\n"}}},
      {"literal key", {{"config.toml", "'root' = \"/srv/ctrd-root\"\n"}}},
      {"byte order mark", {{"config.toml", bom + "root = \"/srv/ctrd-root\"\n"}}},
      {"glob import",
       {{"config.toml", "version = 2\nimports = [\"@/conf.d/*.toml\"]\n[plugins]\n"},
        {"conf.d/10-root.toml", "root = \"/srv/ctrd-root\"\n"},
        {"conf.d/ignored.txt", "root = \"/srv/other\"\n"}}},
      {"relative import, overriding",
       {{"config.toml", "root = \"/srv/first\"\nimports = [\"extra/root.toml\"]\n"},
        {"extra/root.toml", "root = \"/srv/ctrd-root\"\n"}}},
      {"import of an import, in a cycle",
       {{"config.toml", "imports = [\"a.toml\"]\n"},
        {"a.toml", "imports = [\"b.toml\", \"config.toml\"]\n"},
        {"b.toml", "root = \"/srv/ctrd-root\"\nimports = [\"a.toml\"]\n"}}},
      {"an empty root leaves the earlier one",
       {{"config.toml", "root = \"/srv/ctrd-root\"\nimports = [\"a.toml\"]\n"}, {"a.toml", "root = \"\"\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const auto& f : c.files) {
      std::string text = f.text;
      // Replaces every '@', not just the first, so a file can name the directory more than once.
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, dir.path().string());
      }
      // Creates parent directories for nested names such as conf.d/10-root.toml.
      fs::create_directories((dir.path() / f.name).parent_path());
      testing::write_text(dir.file(f.name), text);
    }
    const auto read = read_containerd_config_root(dir.path() / "config.toml");
    EXPECT_EQ(read.state, ContainerdConfigRoot::State::Read) << read.problem;
    EXPECT_EQ(read.root, fs::path("/srv/ctrd-root"));
  }
}

TEST(ContainerdConfigRoot, WhatCannotBeReadFullyIsSaid) {
  struct Case {
    std::string what;
    std::vector<File> files;
    std::string problem;  // after "{dir}/"
  };
  // Each case must set state Unreadable; the problem must start with the file's path and this
  // text, and text after it, such as the TOML parser's message, is not checked.
  const std::vector<Case> cases = {
      {"not TOML", {{"config.toml", "root = \n"}}, "config.toml: not TOML: "},
      {"a duplicate key", {{"config.toml", "root = \"/a\"\nroot = \"/b\"\n"}}, "config.toml: not TOML: "},
      {"characters other than ASCII",
       {{"config.toml", "v\xEF\xB4\xBFy\"=\nroot = \"/srv/x\"\n"}},
       "config.toml: holds characters other than ASCII"},
      {"a root that is no string", {{"config.toml", "root = 5\n"}}, "config.toml: root is not a string"},
      {"a relative root", {{"config.toml", "root = \"srv/x\"\n"}}, "config.toml: root is not an absolute path"},
      {"imports that are no list", {{"config.toml", "imports = \"a.toml\"\n"}}, "config.toml: imports is not an array"},
      {"a state that is no string", {{"config.toml", "state = []\n"}}, "config.toml: state is not a string"},
      {"a relative state", {{"config.toml", "state = \"run/x\"\n"}}, "config.toml: state is not an absolute path"},
      {"a plugin's root_path that is no string",
       {{"config.toml", "[plugins.\"io.containerd.snapshotter.v1.native\"]\nroot_path = 1\n"}},
       "config.toml: plugins.io.containerd.snapshotter.v1.native.root_path is not a string"},
      {"a plugin's relative root",
       {{"config.toml", "[plugins.x]\nroot = \"srv/x\"\n"}},
       "config.toml: a plugin's root is not an absolute path"},
      {"plugins that are no table", {{"config.toml", "plugins = 1\n"}}, "config.toml: plugins is not a table"},
      {"a missing import", {{"config.toml", "imports = [\"gone.toml\"]\n"}}, "gone.toml: "},
      {"a broken import",
       {{"config.toml", "imports = [\"a.toml\"]\n"}, {"a.toml", "root = '/x\n"}},
       "a.toml: not TOML: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Written without creating parent directories, since every name in these cases is a plain file
    // name.
    for (const auto& f : c.files) testing::write_text(dir.file(f.name), f.text);
    const auto read = read_containerd_config_root(dir.path() / "config.toml");
    EXPECT_EQ(read.state, ContainerdConfigRoot::State::Unreadable);
    // A missing import is reported as "cannot read <path>", every other problem as "<path>: …".
    const std::string prefix = c.what == "a missing import" ? "cannot read " + dir.file("") : dir.file("");
    EXPECT_TRUE(read.problem.starts_with(prefix + c.problem)) << read.problem;
  }
  testing::TempDir dir;
  // No file at all is Absent, which is not the same as Unreadable.
  EXPECT_EQ(read_containerd_config_root(dir.path() / "config.toml").state, ContainerdConfigRoot::State::Absent);
  // A root key inside a plugin table is a plugin root, not the top-level data root.
  testing::write_text(dir.file("config.toml"), "[plugins.\"io.containerd.grpc.v1.cri\"]\nroot = \"/not/top\"\n");
  const auto read = read_containerd_config_root(dir.path() / "config.toml");
  EXPECT_EQ(read.state, ContainerdConfigRoot::State::Read);
  EXPECT_EQ(read.root, std::nullopt);
  EXPECT_EQ(read.plugin_roots, std::vector<fs::path>{"/not/top"});
}

TEST(ContainerdRoots, TheVerdictIsCertainOrSaysWhyNot) {
  using State = ContainerdConfigRoot::State;
  // A default-built value must act as an absent configuration, as the first case below shows.
  const ContainerdConfigRoot absent{};
  const ContainerdConfigRoot moved{.state = State::Read, .root = fs::path("/srv/ctrd-root")};
  const ContainerdConfigRoot plain{.state = State::Read};
  const ContainerdConfigRoot broken{.state = State::Unreadable, .problem = "not TOML: x"};
  ContainerdConfigRoot spread{.state = State::Read, .root = fs::path("/srv/ctrd-root")};
  spread.state_dir = fs::path("/srv/ctrd-state");
  spread.plugin_roots = {"/srv/ctrd-snap", "/srv/ctrd-native"};
  using Answer = std::expected<std::vector<fs::path>, std::string>;
  const Answer running = std::vector<fs::path>{"/srv/running"};
  const Answer snapshots = std::vector<fs::path>{"/srv/running", "/srv/ctrd-snap"};
  const Answer silent = std::unexpected(std::string("containerd socket not found"));
  struct Case {
    std::string what;
    ContainerdConfigRoot config;
    Answer answer;
    std::vector<fs::path> roots;
    std::string unknown;
  };
  // Live roots come first, then the configuration's root, state and plugin roots, with repeats
  // dropped (/srv/ctrd-snap appears once); /var/lib/containerd is used only when nothing names a
  // root, and unknown is set only when both sources fail.
  const std::vector<Case> cases = {
      {"nothing: the default", absent, silent, {"/var/lib/containerd"}, ""},
      {"a plain configuration", plain, silent, {"/var/lib/containerd"}, ""},
      {"a moved root", moved, silent, {"/srv/ctrd-root"}, ""},
      {"both answers", moved, running, {"/srv/running", "/srv/ctrd-root"}, ""},
      {"the running one for an unreadable configuration", broken, running, {"/srv/running"}, ""},
      {"every exported root", broken, snapshots, {"/srv/running", "/srv/ctrd-snap"}, ""},
      {"state and plugin roots, containerd silent",
       spread,
       silent,
       {"/srv/ctrd-root", "/srv/ctrd-state", "/srv/ctrd-snap", "/srv/ctrd-native"},
       ""},
      {"state and plugin roots beside the exported ones",
       spread,
       snapshots,
       {"/srv/running", "/srv/ctrd-snap", "/srv/ctrd-root", "/srv/ctrd-state", "/srv/ctrd-native"},
       ""},
      {"neither",
       broken,
       silent,
       {},
       "containerd's data root cannot be determined: its configuration /etc/containerd/config.toml cannot be read "
       "fully (not TOML: x) and no containerd answers (containerd socket not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration path is used only to word the unknown message.
    const auto roots = decide_containerd_roots("/etc/containerd/config.toml", c.config, c.answer);
    EXPECT_EQ(roots.roots, c.roots);
    EXPECT_EQ(roots.unknown, c.unknown);
  }
}

// A plugin directory named <type>.<id> under a directory gives that directory as the root; a path
// not named that way, such as the zfs one, or a relative one gives nothing.
TEST(ContainerdRoots, TheRootIsWhereThePluginsKeepTheirDirectories) {
  const PluginRoot content{"io.containerd.content.v1", "content", "/srv/ctrd-root/io.containerd.content.v1.content"};
  const PluginRoot snapshots{"io.containerd.snapshotter.v1", "overlayfs",
                             "/srv/ctrd-root/io.containerd.snapshotter.v1.overlayfs"};
  const PluginRoot elsewhere{"io.containerd.snapshotter.v1", "zfs", "/tank/containerd"};
  // Content and overlay plugins agree on /srv/ctrd-root, so the zfs plugin elsewhere does not
  // change the answer.
  EXPECT_EQ(containerd_root_of_plugins({elsewhere, snapshots, content}), fs::path("/srv/ctrd-root"));
  EXPECT_EQ(containerd_root_of_plugins({elsewhere, snapshots}), fs::path("/srv/ctrd-root"));
  EXPECT_EQ(containerd_root_of_plugins({elsewhere}), std::nullopt);
  const PluginRoot relative{"io.containerd.content.v1", "content", "relative/io.containerd.content.v1.content"};
  EXPECT_EQ(containerd_root_of_plugins({relative}),
            std::nullopt);
  // With no plugins there is no root to derive.
  EXPECT_EQ(containerd_root_of_plugins({}), std::nullopt);
}

// Every exported root counts, whatever its last component: a snapshotter
// whose `root_path` lies elsewhere exports that path.
TEST(ContainerdRoots, EveryRootAPluginExportsIsARoot) {
  // Exported under the root as <type>.<id>, so it counts as /srv/ctrd-root.
  const PluginRoot content{"io.containerd.content.v1", "content", "/srv/ctrd-root/io.containerd.content.v1.content"};
  const PluginRoot aufs{"io.containerd.snapshotter.v1", "aufs", "/srv/ctrd-root/io.containerd.snapshotter.v1.aufs"};
  // A root_path outside any root is taken as it is.
  const PluginRoot overlay{"io.containerd.snapshotter.v1", "overlayfs", "/srv/ctrd-snap"};
  // Lies under /srv/ctrd-snap, which is already listed, so it adds nothing.
  const PluginRoot nested{"io.containerd.snapshotter.v1", "zfs", "/srv/ctrd-snap/zfs/"};
  // Relative paths are never roots.
  const PluginRoot relative{"io.containerd.snapshotter.v1", "native", "relative/native"};
  // /srv/ctrd-root appears once for both aufs and content.
  EXPECT_EQ(containerd_roots_of_plugins({overlay, aufs, content, nested, relative}),
            (std::vector<fs::path>{"/srv/ctrd-root", "/srv/ctrd-snap"}));
  EXPECT_EQ(containerd_roots_of_plugins({overlay}), (std::vector<fs::path>{"/srv/ctrd-snap"}));
  EXPECT_EQ(containerd_roots_of_plugins({relative}), (std::vector<fs::path>{}));
}

// The state directory and the plugins' own roots, in each key form a
// configuration of version 1, 2 or 3 gives them (one file's plugins in the
// order of their names).
TEST(ContainerdConfigRoot, StateAndEveryPluginsRootAreRead) {
  struct Case {
    std::string what;
    std::vector<File> files;
    std::optional<fs::path> state;
    std::vector<fs::path> plugin_roots;
  };
  // An empty root_path (devmapper) is skipped; a key other than root or root_path (snapshotter) is
  // not a root; and two files that both define plugin "a" give both roots, the importing file's
  // first.
  const std::vector<Case> cases = {
      {"version 2",
       {{"config.toml",
         "version = 2\nroot = \"/srv/ctrd-root\"\nstate = \"/srv/ctrd-state\"\n"
         "[plugins.\"io.containerd.snapshotter.v1.overlayfs\"]\n  root_path = \"/srv/ctrd-snap\"\n"
         "[plugins.\"io.containerd.snapshotter.v1.native\"]\n  root_path = \"/srv/ctrd-native\"\n"
         "[plugins.\"io.containerd.snapshotter.v1.devmapper\"]\n  root_path = \"\"\n"}},
       "/srv/ctrd-state",
       {"/srv/ctrd-native", "/srv/ctrd-snap"}},
      {"version 3",
       {{"config.toml",
         "version = 3\nstate = '/srv/ctrd-state'\n"
         "[plugins]\n  [plugins.'io.containerd.snapshotter.v1.overlayfs']\n    root_path = '/srv/ctrd-snap'\n"
         "  [plugins.\"io.containerd.cri.v1.images\"]\n    snapshotter = \"overlayfs\"\n"}},
       "/srv/ctrd-state",
       {"/srv/ctrd-snap"}},
      {"version 1, by id, and a plugin's root",
       {{"config.toml", "[plugins.overlayfs]\nroot_path = \"/srv/ctrd-snap\"\n[plugins.opt]\nroot = \"/srv/opt\"\n"}},
       std::nullopt,
       {"/srv/opt", "/srv/ctrd-snap"}},
      {"dotted keys and inline tables",
       {{"config.toml",
         "plugins.\"io.containerd.snapshotter.v1.native\".root_path = \"/srv/ctrd-native\"\n"
         "plugins.x = { root_path = \"/srv/ctrd-snap\" }\n"}},
       std::nullopt,
       {"/srv/ctrd-native", "/srv/ctrd-snap"}},
      {"across imports, the last state winning",
       {{"config.toml",
         "state = \"/srv/first\"\nimports = [\"a.toml\"]\n[plugins.a]\nroot_path = \"/srv/ctrd-snap\"\n"},
        {"a.toml", "state = \"/srv/ctrd-state\"\n[plugins.a]\nroot_path = \"/srv/ctrd-native\"\n"}},
       "/srv/ctrd-state",
       {"/srv/ctrd-snap", "/srv/ctrd-native"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const auto& f : c.files) testing::write_text(dir.file(f.name), f.text);
    // Every case reads fully; only the state directory and plugin roots are compared.
    const auto read = read_containerd_config_root(dir.path() / "config.toml");
    EXPECT_EQ(read.state, ContainerdConfigRoot::State::Read) << read.problem;
    EXPECT_EQ(read.state_dir, c.state);
    EXPECT_EQ(read.plugin_roots, c.plugin_roots);
  }
}

// No containerd at the sockets and a configuration that cannot be read:
// unknown, and why.
TEST(ContainerdRoots, NoAnswerAndNoReadableConfigurationLeaveTheRootUnknown) {
  testing::TempDir dir;
  // Not TOML, so the configuration cannot help, and no socket exists at the queried path.
  testing::write_text(dir.file("config.toml"), "root = \n");
  ContainerdRootQuery query{.config = dir.path() / "config.toml", .sockets = std::vector{dir.file("containerd.sock")}};
  query.limits.clock = rt::process_clock();
  const auto roots = test::run_async([&](auto) { return learn_containerd_roots(query); });
  EXPECT_TRUE(roots.roots.empty());
  // The message quotes the configuration path twice: once as the file that failed, and once at the
  // start of the reader's own problem text.
  EXPECT_TRUE(roots.unknown.starts_with("containerd's data root cannot be determined: its configuration " +
                                        dir.file("config.toml") + " cannot be read fully (" + dir.file("config.toml") +
                                        ": not TOML: "))
      << roots.unknown;
  // The end of the message carries the connection error unchanged.
  EXPECT_TRUE(roots.unknown.ends_with(") and no containerd answers (containerd socket not found)")) << roots.unknown;
}

}  // namespace
}  // namespace mrvn::containerd
