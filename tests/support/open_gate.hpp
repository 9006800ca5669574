// Holds chosen opens of the entries directly inside one directory (the
// directory itself included) until the test lets them pass, through
// fanotify permission events: a process or thread that opens such an entry
// waits inside open() for the gate's answer. Tests order what a daemon
// does against that point without timing it, and may kill the daemon while
// it waits. Root only.
//
//   OpenGate gate(hub, [](const fs::path& p) { return p.filename() == "x.tmp"; });
//   auto held = gate.wait_held(30s);   // the daemon is inside open("x.tmp")
//   ::kill(pid, SIGKILL);
//   gate.release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mrvn::testing {

class OpenGate {
 public:
  /// Watches the opens of `dir` and its entries; those `hold` picks wait.
  OpenGate(const std::filesystem::path& dir, std::function<bool(const std::filesystem::path&)> hold);
  /// Lets every held open pass.
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  /// Empty when the gate works; else why not.
  const std::string& error() const { return error_; }
  /// Waits until an open is held; its path, none after `limit`.
  std::optional<std::filesystem::path> wait_held(std::chrono::milliseconds limit);
  /// Whether an open is held now.
  bool holding();
  /// Lets the held opens pass, and every later one.
  void release();

 private:
  void run();

  int fanotify_ = -1;
  int stop_ = -1;
  std::string error_;
  std::function<bool(const std::filesystem::path&)> hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::optional<std::filesystem::path> first_held_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace mrvn::testing
