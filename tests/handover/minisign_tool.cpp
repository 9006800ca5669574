/*
 * Runs the minisign command-line tool for tests: generating a password-less key pair in a
 * temporary directory, signing files and verifying signatures. Each call builds an argv starting
 * with the binary found once on PATH and runs it through testing::run_process. Key generation and
 * signing throw with the tool's stderr on a nonzero exit; verification just reports whether the
 * exit code was zero.
 */
#include "minisign_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace mrvn::test {

namespace {

// minisign as found on PATH (the test's child processes are started
// without a PATH search).
const std::string& minisign() {
  // Resolved once per process. If the initializer throws because no executable is found, the next
  // call tries again.
  static const std::string path = [] {
    const char* dirs = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin.
    std::string_view rest = dirs != nullptr ? dirs : "/usr/bin:/bin";
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "minisign";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      // npos means the last segment was just checked, so the loop ends.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    throw std::runtime_error("minisign is not installed (scripts/install-deps.sh installs it)");
  }();
  return path;
}

}  // namespace

MinisignKeys::MinisignKeys() {
  testing::ProcessSpec spec;
  // -G generates a key pair and -W leaves the secret key without a password, so signing needs no
  // input.
  spec.argv = {minisign(), "-G", "-W", "-p", dir_.file("key.pub"), "-s", dir_.file("key.sec")};
  const auto made = testing::run_process(spec);
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
  const std::string text = testing::read_text(dir_.file("key.pub"));
  const std::size_t line = text.find('\n');
  // The key file's first line is a comment; the key is the text between the first and second
  // newline.
  public_key_ = text.substr(line + 1, text.find('\n', line + 1) - line - 1);
}

std::string MinisignKeys::sign(const std::string& file, const std::string& trusted_comment, bool legacy) const {
  testing::ProcessSpec spec;
  // -t puts the trusted comment into the signature, and -l selects the legacy signature algorithm.
  spec.argv = {minisign(), "-S", "-s", dir_.file("key.sec"), "-m", file, "-x", file + ".minisig", "-t", trusted_comment};
  if (legacy) spec.argv.emplace_back("-l");
  const auto signed_ = testing::run_process(spec);
  if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
  return testing::read_text(file + ".minisig");
}

bool MinisignKeys::minisign_accepts(const std::string& file, const std::string& signature_file) const {
  testing::ProcessSpec spec;
  // -q keeps a successful verification quiet; only the exit code is used.
  spec.argv = {minisign(), "-V", "-q", "-p", public_key_file(), "-m", file, "-x", signature_file};
  return testing::run_process(spec).exit_code == 0;
}

}  // namespace mrvn::test
