// mrvn-test-controller: runs the test controller until SIGINT or SIGTERM.
// Prints one JSON line with what a worker needs to enroll against it:
// {"port":N,"url":"wss://127.0.0.1:N","pin":"...","token":"...","ca_pem":"..."}
//
//   mrvn-test-controller [--intermediate]
#include <signal.h>

#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/test_controller/test_controller.hpp"

int main(int argc, char** argv) {
  mrvn::testing::TestController::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--intermediate") == 0) {
      options.with_intermediate = true;
    } else {
      std::cerr << "usage: mrvn-test-controller [--intermediate]\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server thread starts

  mrvn::testing::TestController controller(options);
  nlohmann::ordered_json info = {{"port", controller.port()},
                                 {"url", controller.url()},
                                 {"pin", controller.pin()},
                                 {"token", controller.token()},
                                 {"ca_pem", controller.ca().cert_pem()}};
  std::cout << info.dump() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
