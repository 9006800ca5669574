/*
 * Tests install_manifest, which reads a rendered manifest and writes the installed one at node().
 * Without reset it writes the rendered file as is, or merges it over an installed file. With reset
 * it archives the previous file as manifest.json.before-reset.<seconds> and writes the rendered
 * one fresh. Each test prepares files in the fixture's temporary directory, runs one install, and
 * checks the result, the JSON report on stdout, the notes on stderr, and the files left behind.
 * The reset tests check that the archive has the previous file's inode and, through DirEvents,
 * that the manifest name is never deleted, moved away or written in place.
 */
#include "modules/manifest/install_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/manifest/dir_events.hpp"
#include "modules/manifest/manifest_patch.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "support/subprocess.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;
using mrvn::manifest::testing::DirEvents;
using mrvn::testing::read_text;
using mrvn::testing::TempDir;
using mrvn::testing::write_text;

// The only "lost" entry expected when the previous file cannot be parsed; both the report and the
// tail of stderr must match it exactly.
constexpr std::string_view kNotJson = "(the previous file is not valid JSON — read the archive by hand)";

// Everything one install run produced: its result and the text written to each stream.
struct Outcome {
  WorkerResult<void> result;
  std::string out;
  std::string err;
};

class InstallManifestTest : public ::testing::Test {
 protected:
  // The installed manifest the installer writes; rendered() is the input it reads.
  std::string node() const { return dir_.file("manifest.json"); }
  std::string rendered() const { return dir_.file("rendered.json"); }

  // A new ManifestLocks is made for each call, so no lock state carries from one run to the next;
  // own_env names the env keys that follow the rendered file (see MergeOfTheEnvironment).
  Outcome install(bool reset, std::vector<std::string> own_env = {}) {
    std::ostringstream out;
    std::ostringstream err;
    auto r = install_manifest(std::make_shared<ManifestLocks>(), node(), rendered(), own_env, reset, out, err);
    return Outcome{std::move(r), out.str(), err.str()};
  }

  // The compact summary exactly as it appears in the report's "manifest" member.
  static std::string summary_text(const Manifest& m) { return *json::write_compact(summarize_manifest(m)); }

  // Finds archives by the name prefix the installer uses; the reset tests expect either none or
  // exactly one.
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("manifest.json.before-reset.")) out.push_back(e.path().string());
    }
    return out;
  }

  // A fresh temporary directory for each test, holding every file the tests create.
  TempDir dir_;
};

// With no installed file the report says merged false, and the node file holds render_manifest of
// the parsed input, not the raw input text.
TEST_F(InstallManifestTest, FirstInstallWritesTheRenderedManifest) {
  write_text(rendered(), R"({"image": "img:1", "dataRoot": "/data", "gpus": [0]})");
  auto run = install(false);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  // The input is parsed back, so the expected text goes through the same rendering as the
  // installer's output.
  const auto expected = *read_manifest_file(rendered());
  EXPECT_EQ(run.out, R"({"ok":true,"merged":false,"manifest":)" + summary_text(expected) + "}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_text(node()), *render_manifest(expected));
}

// Taken from rendered: image, dataRoot, mode, schemaVersion, and ports and secretsRef as whole
// maps. Kept from installed even where rendered has its own value: gpus, containerName, ledBinary,
// peerServe, externalRental.
TEST_F(InstallManifestTest, MergeKeepsWhatTheUiManages) {
  write_text(node(), R"({"image": "img:1", "dataRoot": "/old", "gpus": [0, 1], "containerName": "custom",
                         "ledBinary": "/bin/led", "peerServe": {"maxSessions": 9}, "externalRental": true,
                         "ports": {"old": 1}, "secretsRef": {"OLD": "x"}, "mode": "m1"})");
  write_text(rendered(), R"({"image": "img:2", "dataRoot": "/new", "gpus": "all", "containerName": "other",
                             "ports": {"new": 2}, "secretsRef": {"NEW": "y"}, "mode": "m2", "schemaVersion": 2})");
  auto run = install(false);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  const auto m = *read_manifest_file(node());
  EXPECT_EQ(m.image, "img:2");
  EXPECT_EQ(m.dataRoot, "/new");
  EXPECT_EQ(m.mode, "m2");
  EXPECT_EQ(m.schemaVersion, 2u);
  EXPECT_EQ(m.ports, (std::map<std::string, std::uint16_t>{{"new", 2}}));
  EXPECT_EQ(m.secretsRef, (std::map<std::string, std::string>{{"NEW", "y"}}));
  // The installed [0, 1] wins over the rendered "all".
  EXPECT_EQ(m.gpus, (Gpus{std::vector<std::uint32_t>{0, 1}}));
  EXPECT_EQ(m.containerName, "custom");
  EXPECT_EQ(m.ledBinary, "/bin/led");
  EXPECT_EQ(m.peerServe.maxSessions, 9u);
  EXPECT_TRUE(m.externalRental);
  // merged is true because a manifest was already installed, and the summary is that of the merged
  // result.
  EXPECT_EQ(run.out, R"({"ok":true,"merged":true,"manifest":)" + summary_text(m) + "}\n");
}

// A takes the rendered 9. B is owned and absent from the rendered file, so it is dropped. C is not
// owned, so it is kept. Z is owned but absent from both files, so it adds nothing.
TEST_F(InstallManifestTest, MergeOfTheEnvironment) {
  write_text(node(), R"({"image": "", "dataRoot": "/d", "env": {"A": "1", "B": "2", "C": "3"}})");
  write_text(rendered(), R"({"image": "", "dataRoot": "/d", "env": {"A": "9"}})");
  ASSERT_TRUE(install(false, {"B", "Z"}).result);
  EXPECT_EQ(read_manifest_file(node())->env, (std::map<std::string, std::string>{{"A", "9"}, {"C", "3"}}));
}

// The result is the installed list with only its first entry open to change. A rendered first
// entry with the same hostPath keeps the installed entry (label X). Any other path replaces it.
// Later rendered entries are always dropped, and an empty rendered list changes nothing.
TEST_F(InstallManifestTest, MergeOfTheFirstCacheDisk) {
  struct Case {
    std::string_view name;
    std::string installed;
    std::string rendered;
    std::vector<std::string> host_paths;
    std::optional<std::string> first_label;
  };
  const Case cases[] = {
      {"same host path keeps the installed entry",
       R"([{"hostPath": "/mnt/a", "label": "X"}, {"hostPath": "/mnt/b"}])",
       R"([{"hostPath": "/mnt/a", "label": "Z"}, {"hostPath": "/mnt/c"}])",
       {"/mnt/a", "/mnt/b"},
       "X"},
      {"other host path replaces the first entry",
       R"([{"hostPath": "/mnt/a", "label": "X"}, {"hostPath": "/mnt/b"}])",
       R"([{"hostPath": "/mnt/z", "label": "Z"}])",
       {"/mnt/z", "/mnt/b"},
       "Z"},
      {"empty rendered list keeps the installed one", R"([{"hostPath": "/mnt/a"}])", "[]", {"/mnt/a"}, std::nullopt},
      {"empty installed list takes the first rendered entry",
       "[]",
       R"([{"hostPath": "/mnt/z"}, {"hostPath": "/mnt/y"}])",
       {"/mnt/z"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(node(), R"({"image": "", "dataRoot": "/d", "cacheDisks": )" + c.installed + "}");
    write_text(rendered(), R"({"image": "", "dataRoot": "/d", "cacheDisks": )" + c.rendered + "}");
    auto run = install(false);
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    const auto m = *read_manifest_file(node());
    std::vector<std::string> paths;
    for (const auto& d : m.cacheDisks) paths.push_back(d.hostPath);
    EXPECT_EQ(paths, c.host_paths);
    // Every case ends with at least one disk, so front() has an element to read.
    EXPECT_EQ(m.cacheDisks.front().label, c.first_label);
  }
}

// Each case must fail before anything is written: kind Config, the exact message, empty stdout,
// and the node file unchanged or still absent.
TEST_F(InstallManifestTest, FailuresBeforeWriting) {
  struct Case {
    std::string_view name;
    std::optional<std::string> installed;
    std::optional<std::string> rendered;
    std::string error;  // expected text, with {node} and {rendered} replaced
  };
  const Case cases[] = {
      {"rendered file missing", std::nullopt, std::nullopt,
       "config: cannot read the rendered manifest {rendered}: No such file or directory (os error 2)"},
      {"rendered file with an unknown key", std::nullopt, R"({"image": "", "dataRoot": "/d", "x": 1})",
       "config: cannot read the rendered manifest {rendered}: unknown field `x`, expected one of `schemaVersion`, "
       "`image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, "
       "`cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
       "`peerServe`, `eviction`, `externalRental` at line 1 column 35"},
      {"rendered manifest fails validation", std::nullopt, R"({"image": "", "dataRoot": " "})",
       "config: manifest.dataRoot is empty"},
      {"installed manifest unreadable", R"({"image": ""})", R"({"image": "", "dataRoot": "/d"})",
       "config: existing manifest is unreadable at {node} (missing field `dataRoot` at line 1 column 13); fix or "
       "remove it before reinstalling"},
      {"merged manifest fails validation", R"({"image": "", "dataRoot": "/d", "containerName": " "})",
       R"({"image": "", "dataRoot": "/d"})", "config: manifest.containerName is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are cleared so each case starts only from the files it names.
    fs::remove(node());
    fs::remove(rendered());
    if (c.installed) write_text(node(), *c.installed);
    if (c.rendered) write_text(rendered(), *c.rendered);
    auto run = install(false);
    ASSERT_FALSE(run.result);
    std::string expected = c.error;
    // 10 and 6 are the lengths of "{rendered}" and "{node}"; each placeholder is replaced at most
    // once.
    if (auto p = expected.find("{rendered}"); p != std::string::npos) expected.replace(p, 10, rendered());
    if (auto p = expected.find("{node}"); p != std::string::npos) expected.replace(p, 6, node());
    EXPECT_EQ(run.result.error().kind(), WorkerError::Kind::Config);
    EXPECT_EQ(run.result.error().to_string(), expected);
    EXPECT_EQ(run.out, "");
    if (c.installed) {
      EXPECT_EQ(read_text(node()), *c.installed);
    } else {
      EXPECT_FALSE(fs::exists(node()));
    }
  }
}

// The lost list names what the reset drops: the second disk by path, the third as "(?)" because it
// has no hostPath, env.K, ledBinary, peerServe and secretsRef.S. The first disk, KEEP and
// sharedOriginInventory are not listed.
TEST_F(InstallManifestTest, ResetReportsWhatIsLost) {
  const std::string previous =
      R"({"image": "img:1", "dataRoot": "/d", "ledBinary": "/bin/led", "peerServe": {"maxSessions": 9},
          "env": {"K": "v", "KEEP": "1"}, "secretsRef": {"S": "x"},
          "cacheDisks": [{"hostPath": "/mnt/a"}, {"hostPath": "/mnt/b"}, {"label": "no path"}],
          "sharedOriginInventory": true})";
  write_text(node(), previous);
  // The inode is taken before the run, to prove later that the archive is this same file and not a
  // copy.
  struct stat before {};
  ASSERT_EQ(::stat(node().c_str(), &before), 0);
  write_text(rendered(),
             R"({"image": "img:2", "dataRoot": "/d", "env": {"KEEP": "2"}, "cacheDisks": [{"hostPath": "/mnt/z"}]})");

  // KEEP is owned, so its change from "1" to "2" is not reported as lost.
  auto run = install(true, {"KEEP"});
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  const auto all = archives();
  ASSERT_EQ(all.size(), 1u);
  const auto& archive = all.front();
  const auto fresh = *read_manifest_file(rendered());

  EXPECT_EQ(run.out, R"({"ok":true,"reset":true,"archive":")" + archive +
                         R"x(","lost":["cacheDisks[1] (/mnt/b)","cacheDisks[2] (?)","env.K","ledBinary","peerServe",)x"
                         R"x("secretsRef.S"],"manifest":)x" +
                         summary_text(fresh) + "}\n");
  EXPECT_EQ(run.err,
            "[worker] previous manifest archived at " + archive +
                "\n[worker] NOT carried over (recover them from the archive, then set them again from the UI): "
                "cacheDisks[1] (/mnt/b), cacheDisks[2] (?), env.K, ledBinary, peerServe, secretsRef.S\n");
  // The archive is the previous file itself, and the fresh manifest is in place.
  EXPECT_EQ(read_text(archive), previous);
  struct stat archived {};
  ASSERT_EQ(::stat(archive.c_str(), &archived), 0);
  // Same inode: the previous file was carried to the archive name, not copied.
  EXPECT_EQ(archived.st_ino, before.st_ino);
  EXPECT_EQ(read_text(node()), *render_manifest(fresh));
}

// A default Manifest with only dataRoot set, written by write_manifest_file, must report exactly
// ledBinary and sharedOrigin as lost.
TEST_F(InstallManifestTest, ResetOverAManifestTheWorkerWrote) {
  Manifest installed;
  installed.dataRoot = "/d";
  ASSERT_TRUE(write_manifest_file(installed, node()));
  write_text(rendered(), R"({"image": "", "dataRoot": "/d"})");
  auto run = install(true);
  ASSERT_TRUE(run.result);
  auto report = *json::parse(run.out);
  EXPECT_EQ(report["lost"], *json::parse(R"(["ledBinary", "sharedOrigin"])"));
}

// An unparsable previous file does not stop the reset; it is archived, and lost holds only
// kNotJson.
TEST_F(InstallManifestTest, ResetOverAFileThatIsNotJson) {
  write_text(node(), "not json {");
  write_text(rendered(), R"({"image": "", "dataRoot": "/d"})");
  auto run = install(true);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  auto report = *json::parse(run.out);
  ASSERT_EQ(report["lost"].size(), 1u);
  EXPECT_EQ(report["lost"][0], kNotJson);
  EXPECT_TRUE(
      run.err.ends_with("\n[worker] NOT carried over (recover them from the archive, then set them again "
                        "from the UI): " +
                        std::string(kNotJson) + "\n"));
}

// Without a previous file, archive is null, lost is empty, stderr has two fixed lines and no
// archive is created.
TEST_F(InstallManifestTest, ResetWithoutPreviousManifest) {
  write_text(rendered(), R"({"image": "", "dataRoot": "/d"})");
  auto run = install(true);
  ASSERT_TRUE(run.result);
  const auto fresh = *read_manifest_file(rendered());
  EXPECT_EQ(run.out, R"({"ok":true,"reset":true,"archive":null,"lost":[],"manifest":)" + summary_text(fresh) + "}\n");
  EXPECT_EQ(run.err,
            "[worker] no previous manifest; the fresh one is written\n"
            "[worker] nothing from the previous manifest is lost\n");
  EXPECT_TRUE(archives().empty());
}

// The watch starts after both files are written, so only the install's own events are recorded.
// Any delete, move-away, modify or close-write on manifest.json would mean the name was missing or
// half-written at some moment; IN_MOVED_TO is not checked, so the new file may arrive by rename.
TEST_F(InstallManifestTest, ResetKeepsAManifestAtThePathAtEveryMoment) {
  write_text(node(), R"({"image": "old", "dataRoot": "/d"})");
  write_text(rendered(), R"({"image": "new", "dataRoot": "/d"})");
  DirEvents events(dir_.path());
  ASSERT_TRUE(install(true).result);
  EXPECT_FALSE(DirEvents::touched_in_place_or_removed(events.take(), "manifest.json"));
  EXPECT_EQ(read_manifest_file(node())->image, "new");
}

// Archive names end in seconds since the epoch; the installer must refuse to overwrite one, leave
// the previous file and print nothing.
TEST_F(InstallManifestTest, ResetRefusesAnExistingArchive) {
  const std::string previous = R"({"image": "old", "dataRoot": "/d"})";
  write_text(node(), previous);
  write_text(rendered(), R"({"image": "new", "dataRoot": "/d"})");
  // Take the archive names of this second and the next ones.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Three names cover the current second and the two after it, so a run that crosses a second
  // boundary still meets a taken name.
  for (int i = 0; i < 3; ++i) write_text(node() + ".before-reset." + std::to_string(now + i), "taken");
  auto run = install(true);
  ASSERT_FALSE(run.result);
  const auto text = run.result.error().to_string();
  EXPECT_TRUE(text.starts_with("config: archive already exists: " + node() + ".before-reset.")) << text;
  EXPECT_EQ(read_text(node()), previous);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// The installer runs in a forked child so that the file-size limit does not affect the test
// process; the child sends its error text through the pipe and reports through its exit code
// whether anything was printed.
TEST_F(InstallManifestTest, FailedResetLeavesThePreviousManifestAndNoArchive) {
  const std::string previous = R"({"image": "old", "dataRoot": "/d"})";
  write_text(node(), previous);
  write_text(rendered(), R"({"image": "new", "dataRoot": "/d"})");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // In a child process whose files may not grow beyond 16 bytes, writing
  // the fresh manifest fails after the archive link was made.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without ignoring SIGXFSZ, going past the limit would kill the child; ignored, the write
    // fails with EFBIG (os error 27) instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, to 16 bytes, fewer than the rendered manifest needs.
    limit.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::ostringstream out;
    std::ostringstream err;
    auto r = install_manifest(std::make_shared<ManifestLocks>(), node(), rendered(), {}, true, out, err);
    // "<no error>" cannot equal the expected message, so an unexpected success fails the
    // comparison in the parent.
    const std::string text = r ? std::string("<no error>") : r.error().to_string();
    // Exit 2 means a short write to the pipe, 1 means the installer printed something, and 0 is
    // the only status the parent accepts.
    if (::write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(2);
    ::_exit(out.str().empty() && err.str().empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes once the child exits, because the parent closed its own
  // write end first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "config: cannot persist manifest at " + node() + ": File too large (os error 27)");
  EXPECT_EQ(read_text(node()), previous);
  // The archive link was made before the failed write, yet none may remain afterwards.
  EXPECT_TRUE(archives().empty());
  // Nor may any temporary ".tmp" file be left beside the manifest.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// run_install_manifest takes the node path from MRVN_MANIFEST_PATH and creates a ".lock" file
// beside it.
TEST_F(InstallManifestTest, UsesTheManifestPathOfTheEnvironment) {
  write_text(rendered(), R"({"image": "", "dataRoot": "/d"})");
  ::setenv("MRVN_MANIFEST_PATH", node().c_str(), 1);
  std::ostringstream out;
  std::ostringstream err;
  auto r = run_install_manifest(rendered(), {}, false, out, err);
  ::unsetenv("MRVN_MANIFEST_PATH");
  // The variable is unset before any ASSERT can return early, so it never reaches later tests.
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(node()));
  EXPECT_TRUE(fs::exists(node() + ".lock"));
}

}  // namespace
}  // namespace mrvn::manifest
