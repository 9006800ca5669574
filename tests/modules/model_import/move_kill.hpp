// Kills a forked child at a chosen step of a move (the steps the moves
// report to their test hook).
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "../cache/child_process.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"

namespace mrvn::model_import::test {

struct MoveKill {
  std::string step;
  int at = 0;
  int seen = 0;
  std::function<void(std::string_view)> on_step;
};

inline MoveKill& move_kill() {
  static MoveKill kill;
  return kill;
}

inline void kill_at_move_step(std::string_view step, const std::filesystem::path&) {
  MoveKill& kill = move_kill();
  if (kill.on_step) kill.on_step(step);
  if (step == kill.step && ++kill.seen == kill.at) ::raise(SIGKILL);
}

/// Runs `body` in a child killed with SIGKILL at the `at`-th report of
/// `step` (`on_step` sees every step first): whether it got there.
inline bool killed_at_move_step(const std::string& step, int at, const std::function<void()>& body,
                                std::function<void(std::string_view)> on_step = {}) {
  return cache::test::killed_in_child([&] {
    move_kill() = MoveKill{step, at, 0, std::move(on_step)};
    set_move_step_hook_for_test(kill_at_move_step);
    body();
  });
}

}  // namespace mrvn::model_import::test
