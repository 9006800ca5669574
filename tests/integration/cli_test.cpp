// The command line as an operator or a script sees it: exact lines on
// standard output and standard error, and exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "integration/worker_fixture.hpp"

namespace mrvn::testing {
namespace {

using CliTest = WorkerTest;

// The program name, 14 digits, a hyphen, 40 lowercase hex characters and a single trailing
// newline.
const std::regex kVersionLine("^gpu-morvane-worker [0-9]{14}-[0-9a-f]{40}\n$");

// The version flag works on its own, in short form and after a verb; each prints the same line and
// writes nothing to stderr.
TEST_F(CliTest, VersionFlagsAnywhere) {
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-V"}, {"run", "--version"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, kVersionLine)) << r.out;
    EXPECT_EQ(r.err, "");  // no logging for the version
  }
}

// --build-info prints one compact JSON line whose keys come in a fixed order (ordered_json keeps
// it). Its checksum equals sha256sum of the binary, and its buildId matches the --version line;
// adding --version changes nothing.
TEST_F(CliTest, BuildInfoMatchesTheExecutable) {
  const auto r = run({"--version", "--build-info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find(' '), std::string::npos);  // compact
  const auto info = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                            "artifactSha256", "protocolRevision"}));
  // sha256sum prints the 64-character hex digest first, hence substr(0, 64).
  const auto sum = run_process(ProcessSpec{{"/usr/bin/sha256sum", worker_binary()}});
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(info["artifactSha256"].get<std::string>(), sum.out.substr(0, 64));
  const auto version = run({"--version"});
  EXPECT_EQ(version.out, "gpu-morvane-worker " + info["buildId"].get<std::string>() + "\n");
  EXPECT_EQ(run({"--build-info"}).out, r.out);
}

// Each refused flag or unknown verb exits 1 with one exact stderr line and empty stdout. With two
// refused flags, only the first is named; --help counts as an unknown subcommand.
TEST_F(CliTest, RefusedFlagsAndUnknownVerbs) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The same tail follows every refused flag's name.
  const std::string tail =
      " does not exist. The worker↔controller channel is always wss+mTLS with an SPKI-pinned CA — there is no "
      "degraded mode (D11).\n";
  const Case cases[] = {
      {{"enroll", "--insecure"}, "[worker] refused: --insecure" + tail},
      {{"--no-verify"}, "[worker] refused: --no-verify" + tail},
      {{"run", "--allow-plaintext", "--insecure"}, "[worker] refused: --allow-plaintext" + tail},
      {{"--help"}, "[worker] unknown subcommand '--help' (expected: enroll | apply | install-manifest | run)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Each case exits 1 with an exact config error. --insecure=1 is not caught as the refused flag and
// falls through to the missing --controller. A whitespace-only token on stdin counts as missing,
// and stdin is used even when --token is given.
TEST_F(CliTest, EnrollArgumentErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    std::string err;
  };
  const Case cases[] = {
      {"controller missing", {"enroll", "--controller"}, {}, "[worker] config: enroll needs --controller wss://host:port\n"},
      {"insecure=1 is not refused", {"enroll", "--insecure=1"}, {}, "[worker] config: enroll needs --controller wss://host:port\n"},
      {"path refused",
       {"enroll", "--controller=wss://h:8443/api", "--token", "t"},
       {},
       "[worker] config: controller URL wss://h:8443/api carries a path (/api) — expected authority only "
       "(scheme://host:port; the worker adds /ws/worker itself)\n"},
      {"blank token on stdin",
       {"enroll", "--controller", "wss://127.0.0.1:9", "--token-stdin"},
       " \n\t ",
       "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n"},
      {"stdin wins over --token",
       {"enroll", "--controller", "wss://127.0.0.1:9", "--token", "t", "--token-stdin"},
       "",
       "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args, c.stdin_data);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// On a node that already has an identity, enroll exits 0 without reading stdin, writes the notice
// to stderr and nothing to stdout, even with JSON log format.
TEST_F(CliTest, EnrollOnAnEnrolledNodeKeepsTheIdentity) {
  write_identity();
  env_["MRVN_LOG_FORMAT"] = "json";
  // No standard input is given: the token must not be read.
  const auto r = run({"enroll", "--controller", "wss://127.0.0.1:9", "--token-stdin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("already enrolled; keeping the persisted identity"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, LogFilterVariable) {
  write_identity();
  const std::vector<std::string> args = {"enroll", "--controller", "wss://127.0.0.1:9"};
  struct Case {
    std::optional<std::string> filter;
    bool logged;
  };
  // An unset filter logs at info; empty and "warn" hide the info notice; a bad directive next to
  // "info" keeps the info level; a target-specific info override still shows it.
  for (const auto& c : {Case{std::nullopt, true}, Case{"", false}, Case{"warn", false}, Case{"info,=bad==", true},
                        Case{"warn,gpu_morvane_worker=info", true}}) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    env_["MRVN_LOG"] = c.filter;
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("already enrolled") != std::string::npos, c.logged) << r.err;
  }
}

// The enrolling line is the first thing on stdout, and no identity file is written when enrollment
// does not complete.
TEST_F(CliTest, EnrollAnnouncesTheControllerBeforeEnrolling) {
  const auto r = run({"enroll", "--controller", "wss://127.0.0.1:9", "--token-stdin"}, "  tok \n");
  EXPECT_EQ(r.out.rfind("[worker] enrolling against wss://127.0.0.1:9 ...\n", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("identity/identity.json")));
}

// A missing manifest exits 1 with the OS error; an image of only spaces counts as declaring no app
// container.
TEST_F(CliTest, ApplyOnAWorkerNode) {
  const auto missing = run({"apply"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("[worker] config: cannot read manifest: No such file or directory (os error 2)", 0), 0u)
      << missing.err;
  write_text(dir_.file("etc/manifest.json"), R"({"image":"  ","dataRoot":"/data"})");
  const auto none = run({"apply"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "[worker] config: manifest declares no app container — this is a worker node, nothing to apply\n");
}

// The verb applies only a manifest its validation passes: nested places
// are refused with the reason before any container is touched.
TEST_F(CliTest, ApplyRefusesNestedPlaces) {
  // The cache disk lies inside dataRoot, so validation refuses the manifest and names both places
  // and why they may not nest.
  const std::string data = dir_.file("data");
  write_text(dir_.file("etc/manifest.json"),
             R"({"image":"app:1","dataRoot":")" + data + R"(","cacheDisks":[{"hostPath":")" + data + R"(/cache"}]})");
  const auto nested = run({"apply"});
  EXPECT_EQ(nested.exit_code, 1);
  EXPECT_NE(nested.err.find("[worker] config: manifest places nest: manifest.cacheDisks[0] (" + data +
                            "/cache, a writable cache disk) lies inside manifest.dataRoot (" + data +
                            ", the data root, holding every app's apps/<name>), which the app container and every "
                            "app may write; give each its own directory\n"),
            std::string::npos)
      << nested.err;
}

// The first install reports merged false, a reset archives the previous manifest and writes the
// new one, and an unknown option exits 1 with the usage line.
TEST_F(CliTest, InstallManifestMergesAndResets) {
  const auto rendered = dir_.file("rendered.json");
  write_text(rendered, R"({"image":"img:1","dataRoot":"/data","env":{"A":"9"}})");
  const auto merged = run({"install-manifest", "--from", rendered});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  const auto report = nlohmann::ordered_json::parse(merged.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["merged"], false);
  EXPECT_EQ(report["manifest"]["image"], "img:1");

  const auto reset = run({"install-manifest", "--from", rendered, "--reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_NE(reset.err.find("[worker] previous manifest archived at "), std::string::npos) << reset.err;
  const auto reset_report = nlohmann::ordered_json::parse(reset.out);
  EXPECT_EQ(reset_report["reset"], true);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("etc/manifest.json")));

  const auto bad = run({"install-manifest", "--from", rendered, "--bogus"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "[worker] config: unknown install-manifest option '--bogus' (expected: --from <file> [--own-env K1,K2] "
            "[--reset])\n");
}

}  // namespace
}  // namespace mrvn::testing
