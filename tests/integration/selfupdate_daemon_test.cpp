// A real daemon updates itself: a copy of the worker stamped with a test
// key takes a signed release from a URL, swaps it in beside a backup,
// writes the fresh marker and exits for its restart; three quick starts of
// the new executable then put the backup back and end with status 70. An
// update killed before its swap leaves the previous build and its backup,
// and an executable replaced while the daemon runs is not backed up.
// Signed files that do not run as the signed build are refused, and the
// release comes over HTTPS trusted through the system store. The state
// directory is a tmpfs of the test's private mount namespace.
#include <sys/mount.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/selfupdate_fixture.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kStateDir = kUpdateStateDir;

class SelfupdateDaemonTest : public SelfupdateDaemonFixture {
 protected:
  void SetUp() override {
    SelfupdateDaemonFixture::SetUp();
    env_["MRVN_DATA_GATEWAY"] = "off";
  }

  // Starts the daemon of `executable` and lets it register.
  std::unique_ptr<Child> start_daemon(const std::string& executable) {
    enroll(executable);
    auto daemon = std::make_unique<Child>(spec_of(executable, {"run"}));
    EXPECT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon->err_so_far();
    controller_.ws_send_text(R"({"type":"controller:register_ack","payload":{},"timestamp":1})");
    return daemon;
  }

  // Asks the daemon for an update; its answer.
  Json update(const std::string& request_id, const Json& payload) {
    send_command(0, "cmd:host_update", request_id, payload);
    return wait_for_response(0, request_id, 30s).value_or(Json());
  }
};

// The base64 lines of a signature text, and back.
std::vector<unsigned char> decode_base64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
  return out;
}
std::string encode_base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST_F(SelfupdateDaemonTest, UpdatesFromAUrlRestartsAndRollsBackACrashLoop) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string build_id = later_build(build_id_of(installed));
  const std::string release = stamped_worker("release", "release trailer", build_id);
  keys_.sign(release, "gpu-morvane-worker@" + build_id);
  const std::string installed_bytes = read_text(installed);
  const std::string release_bytes = read_text(release);
  HttpFixture server([&](const FixtureRequest& request) {
    if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes};
    if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = read_text(release + ".minisig")};
    return FixtureReply::status_only(404);
  });

  enroll(installed);
  Child daemon(spec_of(installed, {"run"}));
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  controller_.ws_send_text(R"({"type":"controller:register_ack","payload":{},"timestamp":1})");
  controller_.ws_send_text(
      Json{{"type", "cmd:host_update"},
           {"requestId", "update-1"},
           {"payload", {{"url", server.url("/gpu-morvane-worker")}}},
           {"timestamp", 1}}
          .dump());

  const auto ended = daemon.wait(30s);
  ASSERT_TRUE(ended.has_value()) << daemon.err_so_far();
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  const auto answered = wait_for_command_response(controller_, 0, "update-1", std::chrono::milliseconds(0));
  ASSERT_TRUE(answered.has_value()) << ended->err;
  Json reply = answered->payload;
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"], (Json{{"ok", true}, {"handover", false}, {"restart", true}, {"version", build_id}}));

  EXPECT_TRUE(read_text(installed) == release_bytes);
  EXPECT_TRUE(read_text(dir_.file("bin/gpu-morvane-worker.bak")) == installed_bytes);
  EXPECT_EQ(fs::status(dir_.file("bin/gpu-morvane-worker.bak")).permissions(), fs::perms(0755));
  const Json fresh = Json::parse(read_text(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_EQ(fresh["state"], "fresh");
  EXPECT_EQ(fresh["version"], build_id);
  EXPECT_EQ(fresh["boots"], Json::array());

  // The new executable keeps failing: its third start within two minutes
  // restores the backup and ends with 70.
  for (int start = 1; start <= 3; ++start) {
    const auto result = run_process(spec_of(installed, {"apply"}));
    EXPECT_EQ(result.exit_code, start < 3 ? 1 : 70) << start << ": " << result.err;
    if (start == 3) {
      EXPECT_NE(result.err.find("rolled back a crash-looping self-update; restarting"), std::string::npos);
    }
  }
  EXPECT_TRUE(read_text(installed) == installed_bytes);
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.bak")));
  const Json rolled = Json::parse(read_text(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_EQ(rolled["state"], "rolled_back");
  EXPECT_EQ(rolled["rolled_back"], true);
  EXPECT_EQ(rolled["rollback_reason"], "3 restarts within 120s of update to \"" + build_id + "\"");
  EXPECT_EQ(rolled["boots"].size(), 3u);
}

// The answer to an update was lost after the swap, and the controller sends
// it again to the new executable: it answers that the release is in place
// without a restart, and keeps the backup of the previous build and the
// marker, so that a crash loop of the release still brings that build back.
TEST_F(SelfupdateDaemonTest, ARetryOfTheInstalledReleaseKeepsTheBackupOfThePreviousBuild) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string build_id = later_build(build_id_of(installed));
  const std::string release = stamped_worker("release", "release trailer", build_id);
  const std::string signature = keys_.sign(release, "gpu-morvane-worker@" + build_id);
  const std::string installed_bytes = read_text(installed);
  const std::string release_bytes = read_text(release);
  HttpFixture server([&](const FixtureRequest& request) {
    if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes};
    if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = signature};
    return FixtureReply::status_only(404);
  });
  const Json payload = {{"url", server.url("/gpu-morvane-worker")}};
  const std::string backup = dir_.file("bin/gpu-morvane-worker.bak");
  const std::string marker = std::string(kStateDir) + "/workerd-update.json";

  const auto first = start_daemon(installed);
  EXPECT_EQ(update("update-1", payload).value("success", false), true);
  const auto restarted = first->wait(30s);
  ASSERT_TRUE(restarted.has_value()) << first->err_so_far();
  EXPECT_EQ(restarted->exit_code, 0) << restarted->err;
  ASSERT_TRUE(read_text(installed) == release_bytes);

  // The service manager starts the release, which counts its start.
  Child daemon(spec_of(installed, {"run"}));
  ASSERT_TRUE(controller_.wait_for_ws_connections(2, 20s)) << daemon.err_so_far();
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s, 1)) << daemon.err_so_far();
  controller_.ws_send_text_to(1, R"({"type":"controller:register_ack","payload":{},"timestamp":2})");
  const std::string counted = read_text(marker);
  EXPECT_EQ(Json::parse(counted)["boots"].size(), 1u) << counted;

  send_command(1, "cmd:host_update", "update-2", payload);
  const auto again = wait_for_response(1, "update-2", 30s);
  ASSERT_TRUE(again.has_value()) << daemon.err_so_far();
  EXPECT_EQ((*again)["success"], true) << again->dump();
  EXPECT_EQ((*again)["data"], (Json{{"ok", true}, {"handover", false}, {"restart", false}, {"version", build_id}}));
  EXPECT_FALSE(daemon.wait(1s).has_value()) << "restarted: " << daemon.err_so_far();
  // Executables are compared without printing them.
  EXPECT_TRUE(read_text(installed) == release_bytes);
  EXPECT_TRUE(read_text(backup) == installed_bytes) << "the backup of the previous build was replaced";
  EXPECT_EQ(read_text(marker), counted);
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.new")));
  stop(daemon);

  // Two more quick starts of the release: the previous build is back.
  for (int start = 2; start <= 3; ++start) {
    const auto result = run_process(spec_of(installed, {"apply"}));
    EXPECT_EQ(result.exit_code, start < 3 ? 1 : 70) << start << ": " << result.err;
  }
  EXPECT_TRUE(read_text(installed) == installed_bytes) << "the previous build did not come back";
}

// Killed after the marker was written and before the swap: the previous
// build runs under a fresh marker naming the release. Its starts are not
// counted against that release: the marker says it is not installed, and
// quick starts do not rename the backup over the identical executable.
TEST_F(SelfupdateDaemonTest, AnUpdateKilledBeforeItsSwapKeepsTheRunningBuildAndItsBackup) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string running_build = build_id_of(installed);
  const std::string release_build = later_build(running_build);
  const std::string installed_bytes = read_text(installed);
  const std::string backup = dir_.file("bin/gpu-morvane-worker.bak");
  const std::string marker = std::string(kStateDir) + "/workerd-update.json";
  write_text(backup, installed_bytes);
  fs::permissions(backup, fs::perms(0755));
  write_text(marker, Json{{"state", "fresh"},
                          {"version", release_build},
                          {"updated_at_ms", 1'700'000'000'000},
                          {"boots", Json::array()},
                          {"rolled_back", false},
                          {"rollback_reason", nullptr}}
                         .dump());

  for (int start = 1; start <= 3; ++start) {
    const auto result = run_process(spec_of(installed, {"apply"}));
    EXPECT_EQ(result.exit_code, 1) << start << ": " << result.err;
  }
  // Executables are compared without printing them.
  EXPECT_TRUE(read_text(installed) == installed_bytes);
  ASSERT_TRUE(fs::exists(backup)) << "the backup was consumed";
  EXPECT_TRUE(read_text(backup) == installed_bytes);
  const Json after = Json::parse(read_text(marker));
  EXPECT_EQ(after["state"], "rolled_back") << after.dump();
  EXPECT_EQ(after["version"], release_build);
  EXPECT_EQ(after["boots"], Json::array());
  EXPECT_EQ(after["rollback_reason"],
            "update to \"" + release_build + "\" is not installed: \"" + running_build + "\" runs");
}

// The executable was replaced (by a package manager, say) while the daemon
// runs: the update is refused, as a backup of the file at the path would
// bring back a build that never ran here.
TEST_F(SelfupdateDaemonTest, RefusesAnUpdateWhenTheExecutableWasReplacedMeanwhile) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string build_id = later_build(build_id_of(installed));
  const std::string release = stamped_worker("release", "release trailer", build_id);
  const std::string signature = keys_.sign(release, "gpu-morvane-worker@" + build_id);
  const std::string release_bytes = read_text(release);
  HttpFixture server([&](const FixtureRequest& request) {
    if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes};
    if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = signature};
    return FixtureReply::status_only(404);
  });

  const auto daemon = start_daemon(installed);
  const std::string replacement = stamped_worker("bin/replacement", "package trailer");
  fs::rename(replacement, installed);
  const std::string replacement_bytes = read_text(installed);

  const Json reply = update("update-1", {{"url", server.url("/gpu-morvane-worker")}});
  EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  EXPECT_EQ(reply.value("error", std::string()),
            installed + " is not the running worker build (replaced since the worker started): restart the worker, "
                        "then update");
  EXPECT_TRUE(read_text(installed) == replacement_bytes);
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.bak")));
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.new")));
  EXPECT_FALSE(fs::exists(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_FALSE(daemon->wait(100ms).has_value()) << daemon->err_so_far();
  stop(*daemon);
}

TEST_F(SelfupdateDaemonTest, RefusesSignedReleasesThatDoNotRunAsTheSignedBuild) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string build_id = build_id_of(installed);
  const std::string comment = "gpu-morvane-worker@" + build_id;
  const std::string installed_bytes = read_text(installed);

  // A published release's prehashed signature made "Ed": a valid legacy
  // signature of the release's 64-byte BLAKE2b-512 digest.
  const std::string release = stamped_worker("release", "release trailer");
  const std::string release_signature = keys_.sign(release, comment);
  const std::string release_bytes = read_text(release);
  std::string digest(64, '\0');
  EVP_Digest(release_bytes.data(), release_bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
             EVP_blake2b512(), nullptr);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = release_signature.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(release_signature.substr(at, end - at));
  }
  auto algorithm = decode_base64(lines.at(1));
  algorithm.at(1) = 'd';
  lines.at(1) = encode_base64(algorithm);
  std::string forged_signature;
  for (const auto& line : lines) forged_signature += line + "\n";
  write_text(dir_.file("digest"), digest);
  write_text(dir_.file("digest.minisig"), forged_signature);
  ASSERT_TRUE(keys_.minisign_accepts(dir_.file("digest"), dir_.file("digest.minisig")));

  // Signed as a later build, but they do not run as it.
  const auto signed_file = [&](const std::string& name, const std::string& bytes, const std::string& as) {
    write_text(dir_.file(name), bytes);
    return std::pair{bytes, keys_.sign(dir_.file(name), as)};
  };
  const std::string later = later_build(build_id);
  std::map<std::string, std::pair<std::string, std::string>> served = {
      {"/digest", {digest, forged_signature}},
      {"/silent", signed_file("silent", "#!/bin/sh\nexit 0\n", "gpu-morvane-worker@" + later)},
      {"/later", signed_file("later", release_bytes, "gpu-morvane-worker@" + later)},
  };
  HttpFixture server([&](const FixtureRequest& request) {
    for (const auto& [path, body] : served) {
      if (request.target == path) return FixtureReply{.body = body.first};
      if (request.target == path + ".minisig") return FixtureReply{.body = body.second};
    }
    return FixtureReply::status_only(404);
  });
  const std::string refused = "new binary refused: \"--version\" printed ";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/digest",
       "signature verification failed: a legacy (\"Ed\") signature over 64 bytes is refused, as it may be the "
       "prehashed signature of another artifact"},
      {"/silent", refused + "\"\", not the signed \"gpu-morvane-worker " + later + "\""},
      {"/later", refused + "\"gpu-morvane-worker " + build_id + "\", not the signed \"gpu-morvane-worker " +
                     later + "\""},
  };

  const auto daemon = start_daemon(installed);
  for (const Case& c : cases) {
    const Json reply = update("update" + c.path, {{"url", server.url(c.path)}});
    EXPECT_EQ(reply.value("success", true), false) << c.path << ": " << reply.dump();
    EXPECT_EQ(reply.value("error", std::string()), c.error) << c.path;
  }
  // Nothing changed beside the executable, and the daemon still runs.
  EXPECT_TRUE(read_text(installed) == installed_bytes);
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.new")));
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.bak")));
  EXPECT_FALSE(fs::exists(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_FALSE(daemon->wait(100ms).has_value()) << daemon->err_so_far();
  stop(*daemon);
}

TEST_F(SelfupdateDaemonTest, DownloadsAReleaseOverHttpsTrustingTheSystemStore) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string build_id = later_build(build_id_of(installed));
  const std::string release = stamped_worker("release", "release trailer", build_id);
  keys_.sign(release, "gpu-morvane-worker@" + build_id);
  const std::string release_bytes = read_text(release);
  const std::string release_signature = read_text(release + ".minisig");

  // The system trust store of this test's mount namespace holds the test CA
  // alone; a server whose CA it lacks is refused.
  const TestCert trusted_ca = make_ca("release test CA");
  const TestCert unknown_ca = make_ca("unknown test CA");
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  write_text(dir_.file("ca.pem"), trusted_ca.cert_pem());
  ASSERT_EQ(::mount(dir_.file("ca.pem").c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr), 0) << "bind " << bundle;
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{bundle};

  const auto serve = [&](const FixtureRequest& request) {
    if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes};
    if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = release_signature};
    return FixtureReply::status_only(404);
  };
  const auto tls_of = [](const TestCert& ca) {
    const TestCert cert = make_server_cert(ca, "releases");
    return FixtureTls{cert.cert_pem(), cert.key_pem()};
  };
  HttpFixture trusted(serve, tls_of(trusted_ca));
  HttpFixture unknown(serve, tls_of(unknown_ca));
  ASSERT_TRUE(trusted.url("/").starts_with("https://"));

  const auto daemon = start_daemon(installed);
  const std::string unknown_url = unknown.url("/gpu-morvane-worker");
  const Json refused = update("untrusted", {{"url", unknown_url}});
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_TRUE(refused.value("error", std::string()).starts_with("download " + unknown_url + ": ")) << refused.dump();
  EXPECT_TRUE(unknown.requests().empty());

  const Json reply = update("trusted", {{"url", trusted.url("/gpu-morvane-worker")}});
  EXPECT_EQ(reply.value("success", false), true) << reply.dump();
  const auto ended = daemon->wait(30s);
  ASSERT_TRUE(ended.has_value()) << daemon->err_so_far();
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_TRUE(read_text(installed) == release_bytes);
  EXPECT_EQ(trusted.requests().size(), 2u);
}

}  // namespace
}  // namespace mrvn::testing
