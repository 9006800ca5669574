/*
 * Runs real child programs through run_program. It checks the captured standard output and error,
 * the exit status, empty standard input, literal argument passing, extra environment entries,
 * closing of inherited descriptors and the error when the program cannot be found.
 */
#include "lib/run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/scoped_env.hpp"

namespace mrvn {
namespace {

TEST(RunProgram, DrainsBothOutputsTogetherAndReportsTheStatus) {
  // Each output is larger than a pipe's buffer: read one after the other,
  // the child would block on the second.
  const auto ran = run_program(
      "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 3"});
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(ran->out, std::string(300000, 'o'));
  EXPECT_EQ(ran->err, std::string(300000, 'e'));
  EXPECT_FALSE(ran->succeeded());
  EXPECT_EQ(ran->exit_code(), 3);

  // The shell kills itself by signal, so there is no exit code and succeeded is false.
  const auto killed = run_program("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->succeeded());
  EXPECT_EQ(killed->exit_code(), std::nullopt);
}

TEST(RunProgram, StandardInputIsEmptyAndArgumentsAreNotInterpreted) {
  // cat with no arguments reads standard input; finishing at once with no output shows that input
  // is empty rather than inherited.
  const auto ran = run_program("cat", {});
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->succeeded());
  EXPECT_EQ(ran->out, "");
  // No shell sees these arguments, so "$HOME" and the space and semicolon reach printf unchanged.
  const auto echoed = run_program("printf", {"%s|", "$HOME", "a b;c"});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, "$HOME|a b;c|");
}

TEST(RunProgram, ExtraEnvironmentJoinsTheWorkersOwn) {
  test::ScopedEnv env;
  env.set("MRVN_RUN_PROGRAM_INHERITED", "kept");
  env.set("MRVN_RUN_PROGRAM_SECRET", "old");
  // The extra entry overrides the inherited value of the same name and appears exactly once (grep
  // -c prints 1); its value keeps its second "=", and other inherited variables still reach the
  // child.
  const auto ran = run_program("sh", {"-c", "printf '%s|%s' \"$MRVN_RUN_PROGRAM_INHERITED\" \"$MRVN_RUN_PROGRAM_SECRET\"; "
                                            "env | grep -c '^MRVN_RUN_PROGRAM_SECRET=' >&2"},
                               {"MRVN_RUN_PROGRAM_SECRET=s3cr=et"});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "kept|s3cr=et");
  EXPECT_EQ(ran->err, "1\n");
}

TEST(RunProgram, ChildGetsNoDescriptorAboveTwo) {
  // Duplicating to 77 without close-on-exec leaves only run_program's own closing to keep it out
  // of the child.
  const int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 0);
  const int high = ::dup2(fd, 77);
  ASSERT_EQ(high, 77);
  const auto ran = run_program("sh", {"-c", "test -e /proc/self/fd/77 && echo open || echo closed"});
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "closed\n");
}

TEST(RunProgram, AProgramThatCannotStartIsAnError) {
  // The errno of the failed start comes back as NotFound with the standard os error text.
  const auto ran = run_program("mrvn-no-such-program", {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), IoKind::NotFound);
  EXPECT_EQ(ran.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mrvn
