/*
 * Tests spawn_program when the program is given as an open descriptor rather than a path. Each
 * test opens a program, then renames a different file over its name, so the output shows which
 * file actually ran. run_descriptor sends the child's standard output into a pipe, reads to end of
 * file and reaps the child. It returns the output and raw wait status, or the errno of a start
 * that failed.
 */
#include "lib/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "lib/unique_fd.hpp"
#include "support/subprocess.hpp"

namespace mrvn {
namespace {

namespace fs = std::filesystem;

/// Standard output and wait status of a program started from `fd`; the
/// start's errno when it did not start.
std::expected<std::pair<std::string, int>, int> run_descriptor(int fd, std::vector<std::string> argv) {
  int pipe[2];
  // Both ends are close-on-exec, so only the write end handed over as stdout_fd reaches the child.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd out_read(pipe[0]);
  UniqueFd out_write(pipe[1]);
  SpawnRequest request;
  request.program_fd = fd;
  request.argv = std::move(argv);
  request.stdin_null = true;
  request.stdout_fd = out_write.get();
  const auto pid = spawn_program(request);
  // The parent's write end is closed right after spawning, even on failure; while the parent held
  // it, read would never see end of file.
  out_write.reset();
  if (!pid) return std::unexpected(pid.error());
  std::string out;
  std::array<char, 4096> buffer{};
  // Reads until end of file; EINTR is retried and any other error ends the loop with what was read
  // so far.
  for (ssize_t n = 0; (n = ::read(out_read.get(), buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  // Retries waitpid on EINTR so the child is always reaped and its status collected.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::pair<std::string, int>(std::move(out), status);
}

/// `path` opened read-only at descriptor 100 or above.
UniqueFd open_high(const fs::path& path) {
  // The low descriptor is closed when it goes out of scope, leaving only the close-on-exec copy at
  // 100 or above; a failed open is returned as is.
  UniqueFd low(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!low) return low;
  return UniqueFd(::fcntl(low.get(), F_DUPFD_CLOEXEC, 100));
}

void write_program(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0700)) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

TEST(SpawnDescriptor, RunsTheFileOpenedNotTheOneThatTookItsName) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "program";
  // A copy of /bin/sh, so the descriptor refers to a real shell; the later rename replaces only
  // the name, not the file already open.
  fs::copy_file("/bin/sh", program);
  fs::permissions(program, fs::perms(0700));
  const UniqueFd fd = open_high(program);
  ASSERT_TRUE(fd);
  write_program(dir.path() / "impostor", "#!/bin/sh\necho impostor\n");
  fs::rename(dir.path() / "impostor", program);

  // The program does not inherit the descriptor it was started from.
  const std::string probe = "/proc/$$/fd/" + std::to_string(fd.get());
  const auto ran = run_descriptor(fd.get(), {"program", "-c", "echo verified; test -e " + probe + " && echo leaked || echo closed"});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->first, "verified\nclosed\n");
  EXPECT_TRUE(WIFEXITED(ran->second) && WEXITSTATUS(ran->second) == 0);
}

TEST(SpawnDescriptor, AScriptIsReadThroughItsDescriptor) {
  testing::TempDir dir;
  const fs::path script = dir.path() / "script";
  // The script exits 3; getting "script argument" shows the interpreter read the opened file, not
  // the impostor now at its name.
  write_program(script, "#!/bin/sh\necho \"script $1\"\nexit 3\n");
  const UniqueFd fd = open_high(script);
  ASSERT_TRUE(fd);
  write_program(dir.path() / "impostor", "#!/bin/sh\necho impostor\n");
  fs::rename(dir.path() / "impostor", script);

  const auto ran = run_descriptor(fd.get(), {"script", "argument"});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->first, "script argument\n");
  EXPECT_TRUE(WIFEXITED(ran->second) && WEXITSTATUS(ran->second) == 3);
}

TEST(SpawnDescriptor, AFileThatCannotRunIsAnErrorOfTheStart) {
  testing::TempDir dir;
  write_program(dir.path() / "text", "plain text\n");
  write_program(dir.path() / "not-executable", "#!/bin/sh\necho never\n", fs::perms(0600));
  const UniqueFd text = open_high(dir.path() / "text");
  const UniqueFd not_executable = open_high(dir.path() / "not-executable");
  ASSERT_TRUE(text && not_executable);
  // Text without a #! line fails with ENOEXEC, mode 0600 with EACCES, and standard output, not
  // opened from a program file, with EBADF.
  EXPECT_EQ(run_descriptor(text.get(), {"text"}).error(), ENOEXEC);
  EXPECT_EQ(run_descriptor(not_executable.get(), {"not-executable"}).error(), EACCES);
  EXPECT_EQ(run_descriptor(1, {"stdout"}).error(), EBADF);
}

}  // namespace
}  // namespace mrvn
