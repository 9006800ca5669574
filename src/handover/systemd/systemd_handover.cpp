/*
 * Checks whether systemd supervision allows moving the service's main process to a replacement,
 * and performs that move with an acknowledgement. The probe reads the environment, finds the unit
 * in the cgroup file and asks systemctl for its NotifyAccess. Each obstacle it finds is reported
 * as a not-ready status, never as an error. The notify path runs the blocking socket work on the
 * pool: it sends MAINPID and STATUS, then a BARRIER=1 datagram carrying a pipe's write end. The
 * coroutine then waits on the pipe's read end until systemd closes its copy, bounded by a 5 s
 * timeout.
 */
#include "handover/systemd/systemd_handover.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "handover/systemd_notify.hpp"
#include "lib/run_program.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::handover {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoNotifySocket =
    "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr std::string_view kNotifySocketNotUtf8 = "NOTIFY_SOCKET is not valid UTF-8";
constexpr auto kBarrierLimit = std::chrono::seconds(5);

// Marks the worker as supervised (a move is required) but not ready for one.
SystemdHandoverStatus not_ready(std::string detail) { return {std::move(detail), true, false}; }

// Invalid bytes are replaced before trimming, so any command output can go into a status message.
std::string trimmed_lossy(std::string_view bytes) {
  const std::string valid = text::to_valid_utf8(bytes);
  return std::string(text::trim_unicode(valid));
}

// The pipe descriptor travels as SCM_RIGHTS ancillary data, so systemd receives its own copy of
// the write end.
std::expected<void, HandoverError> send_barrier(int socket, int pipe_write_end) {
  static constexpr char kBarrier[] = "BARRIER=1";
  iovec iov{};
  iov.iov_base = const_cast<char*>(kBarrier);
  // The length leaves out the array's terminating NUL.
  iov.iov_len = sizeof kBarrier - 1;
  // The control buffer is sized and aligned for exactly one descriptor.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr) return std::unexpected(HandoverError::systemd("construct systemd barrier control message"));
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  // The descriptor is copied with memcpy because CMSG_DATA need not be aligned for an int.
  std::memcpy(CMSG_DATA(cmsg), &pipe_write_end, sizeof(int));
  ssize_t sent = -1;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(HandoverError::systemd_io("send systemd notification barrier", IoError::last_os_error()));
  return {};
}

// systemd closes its copy of the write end once it has processed every
// earlier notification of ours: end of file on the read end. None while
// there is nothing to read yet.
std::optional<std::expected<void, HandoverError>> read_barrier(int read_end) {
  char byte = 0;
  ssize_t n = -1;
  do {
    n = ::read(read_end, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return std::expected<void, HandoverError>();
  // EAGAIN is possible because the read end is non-blocking. It means a wakeup with nothing to
  // read yet.
  if (n < 0 && errno == EAGAIN) return std::nullopt;
  if (n < 0) return std::unexpected(HandoverError::systemd_io("read systemd notification barrier", IoError::last_os_error()));
  // Any byte read counts as failure, because only end of file acknowledges the barrier.
  return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
}

asio::awaitable<std::expected<void, HandoverError>> await_barrier(asio::posix::stream_descriptor& pipe) {
  for (;;) {
    boost::system::error_code ec;
    // This only waits for readiness; read_barrier does the actual read.
    co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is rethrown so a timeout or a cancelling caller unwinds the coroutine instead
    // of getting an error value.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      co_return std::unexpected(
          HandoverError::systemd_io("wait for systemd notification barrier", IoError::from_errno(ec.value())));
    }
    // A nullopt verdict loops back to waiting.
    if (auto verdict = read_barrier(pipe.native_handle())) co_return std::move(*verdict);
  }
}

// Sends the MainPID notice and a barrier; the barrier pipe's read end
// (non-blocking), none when there is no systemd to tell. Blocking.
std::expected<std::optional<UniqueFd>, HandoverError> send_main_pid_notice(std::uint32_t pid) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) {
    // Neither variable set means no systemd is present and nothing is sent. INVOCATION_ID without
    // a socket means supervision that cannot be reached, which is an error.
    if (std::getenv("INVOCATION_ID") == nullptr) return std::nullopt;
    return std::unexpected(HandoverError::systemd(std::string(kNoNotifySocket)));
  }
  if (!text::is_valid_utf8(value)) return std::unexpected(HandoverError::systemd(std::string(kNotifySocketNotUtf8)));
  auto socket = connect_systemd_notify_socket(value);
  if (!socket) return std::unexpected(std::move(socket.error()));

  // Both assignments go in one datagram, separated by a newline.
  const std::string notice = "MAINPID=" + std::to_string(pid) + "\nSTATUS=Worker handover generation active";
  if (::send(socket->get(), notice.data(), notice.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(HandoverError::systemd_io("send systemd MainPID notification", IoError::last_os_error()));
  }
  int ends[2] = {-1, -1};
  // O_CLOEXEC keeps child processes from inheriting the write end and holding the pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", IoError::last_os_error()));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Only the read end: the write end's file is shared with systemd.
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", IoError::last_os_error()));
  }
  if (auto sent = send_barrier(socket->get(), write_end.get()); !sent) return std::unexpected(std::move(sent.error()));
  // systemd now holds the only other copy of the write end.
  write_end.reset();
  return std::optional<UniqueFd>(std::move(read_end));
}

}  // namespace

// Lines are scanned in order, including a last line without a newline. For example,
// "0::/system.slice/w.service" yields "w.service". A line without a slash is tested whole. After a
// trailing newline, the empty final line fails the test and ends the loop.
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup_text) {
  std::size_t start = 0;
  while (start <= cgroup_text.size()) {
    std::size_t end = cgroup_text.find('\n', start);
    if (end == std::string_view::npos) end = cgroup_text.size();
    const std::string_view line = cgroup_text.substr(start, end - start);
    const std::size_t slash = line.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (segment.ends_with(".service")) return std::string(segment);
    if (end == cgroup_text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

SystemdHandoverStatus probe_systemd_handover(const SystemdProbeOptions& options) {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    // Not under systemd: no move is required, so the status is ready.
    return {"worker is not supervised by systemd; MainPID transfer is not required", false, true};
  }
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return not_ready(std::string(kNoNotifySocket));
  if (*socket == '\0') return not_ready("systemd exposed an empty NOTIFY_SOCKET");
  if (!text::is_valid_utf8(socket)) return not_ready(std::string(kNotifySocketNotUtf8));
  // The status returned if every later check passes.
  SystemdHandoverStatus candidate{"systemd notification socket is available for acknowledged MainPID transfer", true,
                                  true};

  std::ifstream in(options.cgroup_file);
  std::ostringstream cgroup;
  cgroup << in.rdbuf();
  // A failed open or read yields no unit.
  const auto unit = in ? systemd_unit_from_cgroup(cgroup.str()) : std::nullopt;
  if (!unit) return not_ready("cannot determine the worker systemd unit from /proc/self/cgroup");

  // --value prints only the setting, without the "NotifyAccess=" prefix.
  const std::vector<std::string> args = {"show", *unit, "--property=NotifyAccess", "--value"};
  auto shown = run_program("systemctl", args);
  if (!shown) return not_ready("cannot inspect NotifyAccess for systemd unit " + *unit + ": " + shown.error().to_string());
  if (!shown->succeeded()) {
    return not_ready("cannot inspect NotifyAccess for systemd unit " + *unit + ": " + trimmed_lossy(shown->err));
  }
  const std::string access = trimmed_lossy(shown->out);
  // Anything but exactly "all" after trimming fails, for example "main".
  if (access != "all") {
    return not_ready("systemd unit " + *unit + " has NotifyAccess=" + access + "; reinstall it with NotifyAccess=all");
  }
  // A trial connect; nothing is sent.
  const char* again = std::getenv("NOTIFY_SOCKET");
  // If the variable has vanished since the first read, the candidate is returned without a trial
  // connect.
  if (again == nullptr) return candidate;
  if (!text::is_valid_utf8(again)) return not_ready(std::string(kNotifySocketNotUtf8));
  auto trial = connect_systemd_notify_socket(again);
  if (!trial) return not_ready(trial.error().to_string());
  return candidate;
}

asio::awaitable<std::expected<void, HandoverError>> notify_systemd_main_pid(std::uint32_t pid, rt::ClockPtr clock) {
  // The blocking socket and pipe work runs on the pool.
  auto sent = co_await rt::offload(send_main_pid_notice, pid);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // An empty optional means there is no systemd to tell, which counts as success.
  if (!*sent) co_return std::expected<void, HandoverError>();
  // release hands ownership of the descriptor to the asio object, which closes it when destroyed.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, (*sent)->release());
  auto barrier = await_barrier(pipe);
  auto acknowledged = co_await rt::with_timeout(std::move(clock), kBarrierLimit, std::move(barrier));
  // An empty result from the timeout wrapper is reported as the 5 s limit having passed.
  if (!acknowledged) {
    co_return std::unexpected(HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
  }
  co_return std::move(*acknowledged);
}

}  // namespace mrvn::handover
