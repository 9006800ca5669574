/*
 * Checks that engine_runtime_kind() reads MRVN_ENGINE_RUNTIME on each call and returns Process
 * only for "process" in any letter case with no surrounding blanks; unset, empty, padded, other
 * names and non-UTF-8 text all give Docker.
 */
#include "config/engine_runtime_kind.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace mrvn::config {
namespace {

TEST(EngineRuntimeKind, ReadsTheVariableOnEveryCall) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    EngineRuntimeKind expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, EngineRuntimeKind::Docker},
      {"empty", "", EngineRuntimeKind::Docker},
      {"lower case", "process", EngineRuntimeKind::Process},
      {"capitals", "PROCESS", EngineRuntimeKind::Process},
      {"mixed case", "Process", EngineRuntimeKind::Process},
      {"not trimmed", " process", EngineRuntimeKind::Docker},
      {"trailing blank", "process ", EngineRuntimeKind::Docker},
      {"docker", "docker", EngineRuntimeKind::Docker},
      {"another name", "podman", EngineRuntimeKind::Docker},
      {"not UTF-8", std::string("proc\xff"), EngineRuntimeKind::Docker},
  };
  // The same env object sets each case's value in turn with no reset between calls, so a cached
  // earlier answer would fail the next case; nullopt is the "unset" case.
  test::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("MRVN_ENGINE_RUNTIME", c.value);
    EXPECT_EQ(engine_runtime_kind(), c.expected);
  }
}

}  // namespace
}  // namespace mrvn::config
