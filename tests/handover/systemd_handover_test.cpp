/*
 * Checks the systemd side of a worker handover: `probe_systemd_handover`, which reports whether a
 * MainPID transfer is needed and can work, and `notify_systemd_main_pid`, which sends the transfer
 * and waits for systemd's acknowledgement. The fixture clears the systemd variables, puts a
 * recording `systemctl` script first on PATH and points the probe at a cgroup file it writes. The
 * transfer tests play systemd with a `NotifySocket` listener and drive the wait for the barrier
 * with a manual clock, so the 5 s limit is checked without real waiting.
 */
#include "handover/systemd/systemd_handover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/notify_socket.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The transfer run to its end on the calling thread.
std::expected<void, HandoverError> run_transfer(std::uint32_t pid, rt::ClockPtr clock = nullptr) {
  // The clock is captured by reference, which holds because `run_async` returns only after the
  // transfer has ended.
  return test::run_async([pid, &clock](asio::any_io_executor) { return notify_systemd_main_pid(pid, clock); });
}

// The transfer on a thread of its own.
std::future<std::expected<void, HandoverError>> transfer_on_a_thread(std::uint32_t pid, rt::ClockPtr clock) {
  // The clock is captured by value so the shared clock stays alive while the thread runs. The test
  // advances that same clock from its own thread.
  return std::async(std::launch::async, [pid, clock] { return run_transfer(pid, clock); });
}

// The default mode is 0644. The fake `systemctl` is written with 0755 so it can be run.
void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class SystemdHandover : public ::testing::Test {
 protected:
  // Both systemd variables are cleared so each test starts as an unsupervised process. Tests that
  // need them set them on their own.
  void SetUp() override {
    env_.unset("INVOCATION_ID");
    env_.unset("NOTIFY_SOCKET");
    fs::create_directories(dir_.path() / "bin");
    // The fixture's bin directory comes first on PATH, so its `systemctl` is found before any real
    // one.
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + std::string(std::getenv("PATH")));
    options_.cgroup_file = dir_.path() / "cgroup";
    // A cgroup v2 line naming a service unit, from which the probe takes the unit name.
    write_file(options_.cgroup_file, "0::/system.slice/gpu-morvane-worker.service\n");
  }

  /// A `systemctl` on PATH that records its arguments and answers with
  /// `out` on standard output, `err` on standard error and `code`.
  void systemctl_answers(const std::string& out, const std::string& err = "", int code = 0) {
    // The values are pasted inside single quotes in the script, so they must not contain a single
    // quote. Each printf adds a newline after its value.
    write_file(dir_.path() / "bin" / "systemctl",
               "#!/bin/sh\necho \"$@\" > '" + (dir_.path() / "args").string() + "'\nprintf '%s\\n' '" + out +
                   "'\nprintf '%s\\n' '" + err + "' >&2\nexit " + std::to_string(code) + "\n",
               0755);
  }

  // Only the first line is read. The script overwrites the file with `>`, so it holds the
  // arguments of the last call only.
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

// Without INVOCATION_ID the worker counts as not under systemd, so the probe says no transfer is
// required.
TEST_F(SystemdHandover, WithoutSystemdNothingIsRequiredOrSent) {
  const auto status = probe_systemd_handover(options_);
  EXPECT_EQ(status, (SystemdHandoverStatus{"worker is not supervised by systemd; MainPID transfer is not required",
                                           false, true}));
  // Neither systemd variable is set, so the transfer succeeds without contacting anything.
  EXPECT_TRUE(run_transfer(1234));
}

TEST_F(SystemdHandover, ProbeReportsWhatKeepsTheTransferFromWorking) {
  // A listener bound at this path stands in for systemd's notify socket.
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
  // Each case breaks one thing. Detail is compared by prefix, so the OS error text after "connect
  // systemd notify socket: " may vary. The padded " all " and " Unit not found. " show that the
  // probe trims `systemctl`'s output.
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
  // Setting INVOCATION_ID marks the process as supervised, so every case below must report the
  // transfer as required.
  env_.set("INVOCATION_ID", "0123456789abcdef");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt leaves the variable unset, which the "no socket" case expects to read as not
    // exposed.
    env_.set("NOTIFY_SOCKET", c.notify_socket);
    write_file(options_.cgroup_file, c.cgroup);
    systemctl_answers(c.out, c.err, c.code);
    const auto status = probe_systemd_handover(options_);
    EXPECT_TRUE(status.required);
    EXPECT_EQ(status.ready, c.ready);
    EXPECT_TRUE(status.detail.starts_with(c.detail)) << status.detail;
  }
  // This checks the arguments of the last `systemctl` call, the only one the args file keeps.
  EXPECT_EQ(systemctl_args(), "show " + unit + " --property=NotifyAccess --value");
  EXPECT_EQ(socket.next(0ms), "");  // the trial connect sends nothing
}

// systemd's answer to the barrier, given while the transfer waits 1 ms
// short of its limit: closing the pipe acknowledges the notice.
TEST_F(SystemdHandover, MainPidTransferWaitsForTheBarrierUntilItsLimit) {
  // This listener takes the path-based cases. The abstract one below takes the other.
  const std::string path = (dir_.path() / "notify").string();
  testing::NotifySocket socket(path);
  env_.set("NOTIFY_SOCKET", path);
  struct Case {
    const char* name;
    std::string address;
    std::function<void(int& barrier)> answer;
    std::optional<std::string> error;
    bool ends_at_limit;
  };
  const auto close_it = [](int& fd) {
    ::close(fd);
    fd = -1;
  };
  const auto write_into = [](int& fd) { ASSERT_EQ(::write(fd, "x", 1), 1); };
  const auto hold_it = [](int&) {};
  // A leading '@' gives an abstract socket name. The pid keeps the name apart from other test runs
  // on the same host.
  const std::string abstract = "@mrvn-notify-test-" + std::to_string(::getpid());
  testing::NotifySocket abstract_socket(abstract);
  // Closing the barrier's pipe acknowledges the notice, so that case succeeds. Writing into it is
  // refused. Holding it makes the transfer give up at 5 s.
  const Case cases[] = {
      {"closed", abstract, close_it, std::nullopt, false},
      {"written into", path, write_into, "systemd barrier pipe returned unexpected data", false},
      {"held", path, hold_it, "systemd did not acknowledge the MainPID notification within 5s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("NOTIFY_SOCKET", c.address);
    // Picks the listener that matches the address the transfer was pointed at.
    const testing::NotifySocket& systemd = c.address == path ? socket : abstract_socket;
    // A new clock per case, so the sleeper count starts at zero each time.
    auto clock = std::make_shared<rt::ManualClock>();
    auto transfer = transfer_on_a_thread(4711, clock);
    // The MAINPID notice comes first, as its own datagram. The barrier follows in a second
    // datagram that carries one descriptor.
    EXPECT_EQ(systemd.next(), "MAINPID=4711\nSTATUS=Worker handover generation active");
    auto barrier = systemd.receive();
    EXPECT_EQ(barrier.text, "BARRIER=1");
    ASSERT_EQ(barrier.fd_count, 1);
    // Spins until the transfer is asleep on the clock. It also stops if the transfer has already
    // ended, so an early end shows up as a failed check, not a hang.
    while (clock->sleeper_count() == 0 && transfer.wait_for(0s) != std::future_status::ready) {
      std::this_thread::yield();
    }
    // 4999 ms is one short of the 5 s limit, so the transfer must still be waiting.
    clock->advance(4999ms);
    EXPECT_EQ(clock->sleeper_count(), 1u) << "gave up before 5 s";
    EXPECT_EQ(transfer.wait_for(0s), std::future_status::timeout) << "ended before systemd answered";
    // The answer acts on the received descriptor: closing it, writing one byte into it, or keeping
    // it open.
    c.answer(barrier.fd);
    if (c.ends_at_limit) {
      // The last millisecond reaches the limit, and the transfer must stop waiting.
      clock->advance(1ms);
      EXPECT_EQ(clock->sleeper_count(), 0u) << "still waiting at 5 s";
      clock->advance(1h);  // lets a wait that missed its limit end all the same
    }
    const auto result = transfer.get();
    // `close_it` sets the descriptor to -1, so a pipe that was already closed is not closed twice.
    if (barrier.fd >= 0) ::close(barrier.fd);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().to_string();
    }
  }
}

TEST_F(SystemdHandover, MainPidTransferErrors) {
  env_.set("INVOCATION_ID", "0123456789abcdef");
  // INVOCATION_ID is set but NOTIFY_SOCKET is not, so the transfer fails with the same text the
  // probe gives.
  auto no_socket = run_transfer(1);
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().to_string(),
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  // The byte 0xff cannot occur in UTF-8, so the address is refused before any connect.
  env_.set("NOTIFY_SOCKET", std::string("/tmp/\xff"));
  auto not_utf8 = run_transfer(1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "NOTIFY_SOCKET is not valid UTF-8");
  // No listener is bound at this path, so the connect fails and the OS error follows the fixed
  // prefix.
  env_.set("NOTIFY_SOCKET", (dir_.path() / "nobody-listens").string());
  auto refused = run_transfer(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("connect systemd notify socket: ")) << refused.error().to_string();
}

}  // namespace
}  // namespace mrvn::handover
