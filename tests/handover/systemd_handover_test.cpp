#include "handover/systemd/systemd_handover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/notify_socket.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class SystemdHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("INVOCATION_ID");
    env_.unset("NOTIFY_SOCKET");
    fs::create_directories(dir_.path() / "bin");
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + std::string(std::getenv("PATH")));
    options_.cgroup_file = dir_.path() / "cgroup";
    write_file(options_.cgroup_file, "0::/system.slice/gpu-morvane-worker.service\n");
  }

  /// A `systemctl` on PATH that records its arguments and answers with
  /// `out` on standard output, `err` on standard error and `code`.
  void systemctl_answers(const std::string& out, const std::string& err = "", int code = 0) {
    write_file(dir_.path() / "bin" / "systemctl",
               "#!/bin/sh\necho \"$@\" > '" + (dir_.path() / "args").string() + "'\nprintf '%s\\n' '" + out +
                   "'\nprintf '%s\\n' '" + err + "' >&2\nexit " + std::to_string(code) + "\n",
               0755);
  }

  std::string systemctl_args() const {
    std::ifstream in(dir_.path() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }

  testing::TempDir dir_;
  test::ScopedEnv env_;
  SystemdProbeOptions options_;
};

TEST_F(SystemdHandover, WithoutSystemdNothingIsRequiredOrSent) {
  const auto status = probe_systemd_handover(options_);
  EXPECT_EQ(status, (SystemdHandoverStatus{"worker is not supervised by systemd; MainPID transfer is not required",
                                           false, true}));
  EXPECT_TRUE(notify_systemd_main_pid(1234));
}

TEST_F(SystemdHandover, ProbeReportsWhatKeepsTheTransferFromWorking) {
  const std::string socket_path = (dir_.path() / "notify").string();
  testing::NotifySocket socket(socket_path);
  struct Case {
    const char* name;
    std::optional<std::string> notify_socket;
    std::string cgroup;
    std::string out, err;
    int code;
    bool ready;
    std::string detail;
  };
  const std::string unit = "gpu-morvane-worker.service";
  const std::string ok_cgroup = "0::/system.slice/" + unit + "\n";
  const Case cases[] = {
      {"no socket", std::nullopt, ok_cgroup, "all", "", 0, false,
       "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"},
      {"empty socket", std::string(), ok_cgroup, "all", "", 0, false, "systemd exposed an empty NOTIFY_SOCKET"},
      {"no unit", socket_path, "0::/user.slice/session-1.scope\n", "all", "", 0, false,
       "cannot determine the worker systemd unit from /proc/self/cgroup"},
      {"notify main", socket_path, ok_cgroup, "main", "", 0, false,
       "systemd unit " + unit + " has NotifyAccess=main; reinstall it with NotifyAccess=all"},
      {"systemctl fails", socket_path, ok_cgroup, "", " Unit not found. ", 1, false,
       "cannot inspect NotifyAccess for systemd unit " + unit + ": Unit not found."},
      {"socket gone", (dir_.path() / "missing").string(), ok_cgroup, "all", "", 0, false,
       "connect systemd notify socket: "},
      {"ready", socket_path, ok_cgroup, " all ", "", 0, true,
       "systemd notification socket is available for acknowledged MainPID transfer"},
      {"unit on the second line", socket_path, "1:name=systemd:/init.scope/x\n0::/system.slice/" + unit + "\n", "all",
       "", 0, true, "systemd notification socket is available for acknowledged MainPID transfer"},
  };
  env_.set("INVOCATION_ID", "0123456789abcdef");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("NOTIFY_SOCKET", c.notify_socket);
    write_file(options_.cgroup_file, c.cgroup);
    systemctl_answers(c.out, c.err, c.code);
    const auto status = probe_systemd_handover(options_);
    EXPECT_TRUE(status.required);
    EXPECT_EQ(status.ready, c.ready);
    EXPECT_TRUE(status.detail.starts_with(c.detail)) << status.detail;
  }
  EXPECT_EQ(systemctl_args(), "show " + unit + " --property=NotifyAccess --value");
  EXPECT_EQ(socket.next(0ms), "");  // the trial connect sends nothing
}

TEST_F(SystemdHandover, MainPidTransferWaitsForTheBarrierToBeClosed) {
  const std::string address = "@mrvn-notify-test-" + std::to_string(::getpid());
  testing::NotifySocket socket(address);
  env_.set("NOTIFY_SOCKET", address);
  auto transfer = std::async(std::launch::async, [] { return notify_systemd_main_pid(4711); });
  EXPECT_EQ(socket.next(), "MAINPID=4711\nSTATUS=Worker handover generation active");
  const auto barrier = socket.receive();
  EXPECT_EQ(barrier.text, "BARRIER=1");
  ASSERT_EQ(barrier.fd_count, 1);
  // Not acknowledged while systemd holds the pipe.
  EXPECT_EQ(transfer.wait_for(300ms), std::future_status::timeout);
  ::close(barrier.fd);
  EXPECT_TRUE(transfer.get());
}

TEST_F(SystemdHandover, BarrierWithDataOrNeverClosedFails) {
  const std::string path = (dir_.path() / "notify").string();
  testing::NotifySocket socket(path);
  env_.set("NOTIFY_SOCKET", path);
  {
    auto transfer = std::async(std::launch::async, [] { return notify_systemd_main_pid(4711); });
    (void)socket.next();
    const auto barrier = socket.receive();
    ASSERT_GE(barrier.fd, 0);
    ASSERT_EQ(::write(barrier.fd, "x", 1), 1);
    auto result = transfer.get();
    ::close(barrier.fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "systemd barrier pipe returned unexpected data");
  }
  {
    auto transfer = std::async(std::launch::async, [] { return notify_systemd_main_pid(4711); });
    (void)socket.next();
    const auto held = socket.receive();
    auto result = transfer.get();
    ::close(held.fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "systemd did not acknowledge the MainPID notification within 5s");
  }
}

TEST_F(SystemdHandover, MainPidTransferErrors) {
  env_.set("INVOCATION_ID", "0123456789abcdef");
  auto no_socket = notify_systemd_main_pid(1);
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().to_string(),
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  env_.set("NOTIFY_SOCKET", std::string("/tmp/\xff"));
  auto not_utf8 = notify_systemd_main_pid(1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "NOTIFY_SOCKET is not valid UTF-8");
  env_.set("NOTIFY_SOCKET", (dir_.path() / "nobody-listens").string());
  auto refused = notify_systemd_main_pid(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("connect systemd notify socket: ")) << refused.error().to_string();
}

}  // namespace
}  // namespace mrvn::handover
