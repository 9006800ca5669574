/*
 * Checks the text WorkerError gives for each factory, the length of the enrollment token prefix,
 * and that an IoError converts into a WorkerResult error of kind Io that keeps its IoKind.
 */
#include "lib/worker_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mrvn {
namespace {

TEST(WorkerError, DisplayForms) {
  struct Case {
    const char* name;
    WorkerError error;
    std::string expected;
  };
  // Each factory puts its own fixed label before the detail. An errno IoError brings its "(os
  // error N)" suffix, a custom one only its message, and an empty HTTP body leaves a trailing ":
  // ". not_enrolled takes no argument and gives fixed text.
  const Case cases[] = {
      {"io", WorkerError::io(IoError::from_errno(ENOENT)), "io: No such file or directory (os error 2)"},
      {"io custom", WorkerError::io(IoError::custom(IoKind::TimedOut, "timed out")), "io: timed out"},
      {"json", WorkerError::json("expected value at line 1 column 1"), "json: expected value at line 1 column 1"},
      {"tls", WorkerError::tls("SPKI pin not found in server chain"), "tls: SPKI pin not found in server chain"},
      {"pin", WorkerError::pin_verification("x"), "pin verification failed: x"},
      {"token", WorkerError::token_malformed("wrong length"), "enrollment token malformed: wrong length"},
      {"http", WorkerError::enroll_http(403, "controller discovery enrollment is disabled"),
       "enroll HTTP 403: controller discovery enrollment is disabled"},
      {"http empty body", WorkerError::enroll_http(500, ""), "enroll HTTP 500: "},
      {"tokenless", WorkerError::tokenless_refused("rejected"),
       "tokenless enrollment refused; an explicit enrollment token is required: rejected"},
      {"certkey", WorkerError::cert_key_generation("could not generate installation UUID"),
       "certificate/key generation: could not generate installation UUID"},
      {"identity store", WorkerError::identity_store("key.pem: " + IoError::from_errno(ENOENT).to_string()),
       "identity store: key.pem: No such file or directory (os error 2)"},
      {"not enrolled", WorkerError::not_enrolled(),
       "not enrolled: run `gpu-morvane-worker enroll --controller <wss-url> --token <mrvn_enr1_...>` first"},
      {"websocket", WorkerError::websocket("closed"), "websocket: closed"},
      {"config", WorkerError::config("enroll needs --controller wss://host:port"),
       "config: enroll needs --controller wss://host:port"},
      {"lock held", WorkerError::node_lock_held("/run/lock/gpu-morvane-worker.lock"),
       "another gpu-morvane-worker process is already running (node lock: /run/lock/gpu-morvane-worker.lock)"},
      {"lock unavailable",
       WorkerError::node_lock_unavailable("/run/lock/x.lock",
                                          IoError::custom(IoKind::InvalidData, "lock inode mode must be 0644")),
       "cannot acquire the gpu-morvane-worker node lock at /run/lock/x.lock: lock inode mode must be 0644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only to_string is compared; each trace names the case that failed.
    EXPECT_EQ(c.error.to_string(), c.expected);
  }
}

// The prefix constant must be exactly ten characters long.
TEST(WorkerError, TokenPrefixIsTenCharacters) { EXPECT_EQ(kEnrollmentTokenPrefix.size(), 10u); }

TEST(WorkerError, IoErrorConvertsWithoutWords) {
  // Assigning an unexpected IoError builds the WorkerError implicitly, and EACCES maps to
  // PermissionDenied.
  WorkerResult<int> r = std::unexpected(IoError::from_errno(EACCES));
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), IoKind::PermissionDenied);
}

}  // namespace
}  // namespace mrvn
