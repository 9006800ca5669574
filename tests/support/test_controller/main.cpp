// mrvn-test-controller: runs the test controller until SIGINT or SIGTERM.
// Prints one JSON line with what a worker needs to enroll against it:
// {"port":N,"url":"wss://127.0.0.1:N","pin":"...","token":"...","ca_pem":"..."}
//
//   mrvn-test-controller [--intermediate] [--demo]
//
// --demo: writes one line per message a worker sends to standard error,
// answers each registration with "controller:register_ack" and then sends
// one "cmd:host_status".
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_controller/test_controller.hpp"

namespace {

// One line about a message from the worker.
std::string describe(const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return "(not an envelope)";
  std::string line = message["type"].get<std::string>();
  const auto& payload = message.contains("payload") ? message["payload"] : nlohmann::json();
  if (line == "worker:command_response" && payload.is_object()) {
    line += " requestId=" + payload.value("requestId", std::string());
    const bool success = payload.value("success", false);
    line += success ? " success" : " error=" + payload.value("error", std::string());
    if (success && payload.contains("data")) line += " data=" + payload["data"].dump().substr(0, 160);
  }
  return line;
}

// Follows every connection: prints what arrives and answers registrations.
void demo(mrvn::testing::TestController& controller, const sigset_t& stop) {
  std::vector<std::size_t> seen;
  const timespec poll{0, 200'000'000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &poll) > 0) return;
    const std::size_t connections = controller.ws_connection_count();
    seen.resize(connections, 0);
    for (std::size_t c = 0; c < connections; ++c) {
      const auto frames = controller.ws_frames(c);
      for (std::size_t i = seen[c]; i < frames.size(); ++i) {
        if (frames[i].kind != mrvn::testing::WsReceivedFrame::Kind::Text) continue;
        const std::string line = describe(frames[i].data);
        std::cerr << "[test controller] connection " << c + 1 << ": " << line << std::endl;
        if (line == "worker:register" && c + 1 == connections) {
          controller.ws_send_text(R"({"type":"controller:register_ack","payload":{},"timestamp":0})");
          controller.ws_send_text(
              R"({"type":"cmd:host_status","requestId":"demo-)" + std::to_string(c + 1) +
              R"(","payload":{},"timestamp":0})");
          std::cerr << "[test controller] sent controller:register_ack and cmd:host_status" << std::endl;
        }
      }
      seen[c] = frames.size();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  mrvn::testing::TestController::Options options;
  bool demo_mode = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--intermediate") == 0) {
      options.with_intermediate = true;
    } else if (std::strcmp(argv[i], "--demo") == 0) {
      demo_mode = true;
    } else {
      std::cerr << "usage: mrvn-test-controller [--intermediate] [--demo]\n";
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
  if (demo_mode) {
    demo(controller, stop);
    return 0;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
