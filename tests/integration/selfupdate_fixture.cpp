/*
 * Helpers for the self-update tests that run tools, pick frames out of what the test controller
 * received, and build runnable copies of the worker. SetUp mounts a tmpfs over the worker state
 * directory and TearDown detaches it, so the marker file starts absent in every test.
 * stamped_worker writes the test public key into each copy and can rewrite its build id, which
 * build_id_of then reads back by running the copy. send_command, wait_for_response and
 * wait_for_event all take a connection index into the controller's websocket connections, so a
 * restarted daemon is addressed as index 1.
 */
#include "integration/selfupdate_fixture.hpp"

#include <sys/mount.h>

#include <filesystem>
#include <thread>

#include "support/build_paths.hpp"

namespace mrvn::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A non-zero status is recorded with EXPECT rather than ASSERT, so the test goes on and still gets
// the output.
std::string checked_run(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  const auto result = run_process(spec);
  EXPECT_EQ(result.exit_code, 0) << argv.front() << ": " << result.err;
  return result.out;
}

// Both the frame type and the payload's requestId must match; every match is kept in arrival
// order, so a repeated answer to one request shows up twice.
std::vector<Json> command_responses(const std::vector<Json>& texts, const std::string& request_id) {
  std::vector<Json> out;
  for (const auto& text : texts) {
    if (text.is_object() && text.value("type", std::string()) == "worker:command_response" &&
        text["payload"].value("requestId", std::string()) == request_id) {
      out.push_back(text["payload"]);
    }
  }
  return out;
}

std::vector<Json> events_of(const std::vector<Json>& texts, const std::string& type) {
  std::vector<Json> out;
  for (const auto& text : texts) {
    if (!text.is_object() || text.value("type", std::string()) != type) continue;
    // Events carry their payload as JSON text or as an object.
    const Json& payload = text["payload"];
    // A string payload is parsed here, so text that is not valid JSON throws instead of being
    // skipped.
    out.push_back(payload.is_string() ? Json::parse(payload.get<std::string>()) : payload);
  }
  return out;
}

void SelfupdateDaemonFixture::SetUp() {
  WorkerTest::SetUp();
  // mount needs an existing mount point; the ASSERT ends SetUp early if mounting fails, leaving
  // the environment below unset.
  fs::create_directories(kUpdateStateDir);
  ASSERT_EQ(::mount("tmpfs", kUpdateStateDir, "tmpfs", 0, "mode=0755"), 0) << "mount " << kUpdateStateDir;
  env_["MRVN_CONTROLLER_URLS"] = controller_.url();
  env_["DISCOVERY_ENABLED"] = "false";
  env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
  // Each proxy variable is set to nullopt in env_, so a proxy from the test's own environment does
  // not reach the daemon's downloads from the local HttpFixture servers.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env_[proxy] = std::nullopt;
  }
}

// MNT_DETACH detaches the tmpfs even while a process still has files open in it.
void SelfupdateDaemonFixture::TearDown() { ::umount2(kUpdateStateDir, MNT_DETACH); }

std::string SelfupdateDaemonFixture::stamped_worker(const std::string& name, const std::string& trailer,
                                                   const std::optional<std::string>& build_id) const {
  const std::string copy = dir_.file(name);
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(worker_binary(), copy);
  std::string key = keys_.public_key();
  // The key file is padded with NULs, or cut, to exactly 64 bytes before objcopy replaces the
  // section's contents with it.
  key.resize(64, '\0');
  write_text(dir_.file(name + ".key"), key);
  checked_run({build_paths::objcopy_command, "--update-section", ".mrvn_update_pubkey=" + dir_.file(name + ".key"),
               copy});
  std::string bytes = read_text(copy);
  // The new id must have the same length as the old one, so every byte offset in the image stays
  // put; the search resumes after each replacement, so all copies of the old id are replaced and
  // at least one must exist.
  if (build_id) {
    const std::string own = build_id_of(worker_binary());
    EXPECT_EQ(build_id->size(), own.size()) << *build_id;
    std::size_t replaced = 0;
    for (auto at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at + own.size())) {
      bytes.replace(at, own.size(), *build_id);
      ++replaced;
    }
    EXPECT_GT(replaced, 0u) << "no build id " << own << " in " << worker_binary();
  }
  // The trailer goes after the rewritten bytes, and 0755 is set again after the rewrite so the
  // copy can be run.
  write_text(copy, bytes + trailer);
  fs::permissions(copy, fs::perms(0755));
  if (build_id) {
    EXPECT_EQ(build_id_of(copy), *build_id);
  }
  return copy;
}

std::string SelfupdateDaemonFixture::later_build(const std::string& build_id) {
  // Keeps everything from the 15th character on behind a fixed 14-character prefix; an id shorter
  // than 14 characters makes substr throw std::out_of_range.
  return "29991231235959" + build_id.substr(14);
}

std::string SelfupdateDaemonFixture::build_id_of(const std::string& executable) const {
  // A missing or non-string "buildId" makes the conversion to std::string throw.
  return Json::parse(checked_run({executable, "--build-info"}))["buildId"];
}

ProcessSpec SelfupdateDaemonFixture::spec_of(const std::string& executable, std::vector<std::string> args) const {
  // Only argv[0] changes; everything else spec() sets, such as env_, is kept.
  auto s = spec(std::move(args));
  s.argv.front() = executable;
  return s;
}

void SelfupdateDaemonFixture::enroll(const std::string& executable) const {
  auto s = spec_of(executable, {"enroll", "--controller", controller_.url(), "--token-stdin"});
  // The token goes in on standard input with a trailing newline; a failed ASSERT returns only from
  // enroll, not from the test.
  s.stdin_data = controller_.token() + "\n";
  const auto enrolled = run_process(s);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
}

void SelfupdateDaemonFixture::send_command(std::size_t index, const std::string& type, const std::string& request_id,
                                        const Json& payload) {
  controller_.ws_send_text_to(
      index, Json{{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}}.dump());
}

std::optional<Json> SelfupdateDaemonFixture::wait_for_response(std::size_t index, const std::string& request_id,
                                                            std::chrono::milliseconds limit) const {
  const auto found = wait_for_command_response(controller_, index, request_id, limit);
  if (!found) return std::nullopt;
  return found->payload;
}

// Polls every 20 ms and returns the earliest matching event; the check comes before the deadline
// test, so a zero limit still looks once.
std::optional<Json> SelfupdateDaemonFixture::wait_for_event(std::size_t index, const std::string& type,
                                                         std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto found = events_of(controller_.ws_texts(index), type);
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mrvn::testing
