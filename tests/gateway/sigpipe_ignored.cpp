// The worker runs with SIGPIPE ignored (main/main.cpp), so a write into a
// connection its peer has closed fails with EPIPE. The gateway's tests run
// the same way: a test client still writing when the server cuts it (a
// phase limit, a refused body) sees the error instead of ending the
// program.
#include <csignal>

namespace {

[[maybe_unused]] const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
