// The node manifest the README shows is one the worker reads and whose
// binds the bind-mount policy allows, so that an operator who copies it can
// apply it.
#include <gtest/gtest.h>

#include <string>

#include "bind_policy/bind_mount.hpp"
#include "modules/manifest/manifest.hpp"
#include "support/build_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::appcontainer {
namespace {

// The first ```json block after the heading `heading`.
std::string json_block_after(const std::string& text, const std::string& heading) {
  const auto at = text.find(heading);
  if (at == std::string::npos) return {};
  const std::string fence = "```json\n";
  const auto open = text.find(fence, at);
  if (open == std::string::npos) return {};
  const auto begin = open + fence.size();
  const auto close = text.find("```", begin);
  if (close == std::string::npos) return {};
  return text.substr(begin, close - begin);
}

TEST(ReadmeManifest, ExampleIsReadAndItsBindsAreAllowed) {
  test::ScopedEnv env;
  // The worker's own places where the daemon keeps them by default.
  for (const char* name : {"MRVN_IDENTITY_DIR", "MRVN_RUNTIME_DIR", "MRVN_BENCH_DIR", "MRVN_BENCH_EXEC_DIR",
                           "MRVN_BENCH_CORPUS_DIR"}) {
    env.set(name, std::nullopt);
  }
  const std::string block = json_block_after(testing::read_text(build_paths::readme_file), "### The node manifest");
  ASSERT_FALSE(block.empty());
  const auto manifest = manifest::parse_manifest(block);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_TRUE(manifest::validate_manifest(*manifest).has_value());

  const bind_policy::BindPolicy policy = bind_policy::host_bind_policy();
  const auto data_root = bind_policy::precheck_bind_mount(manifest->dataRoot, manifest->dataRoot, policy);
  EXPECT_TRUE(data_root.has_value()) << bind_policy::describe_bind_mount_refusal(data_root.error());
  ASSERT_FALSE(manifest->cacheDisks.empty());
  for (const auto& disk : manifest->cacheDisks) {
    const std::string target = disk.containerPath.value_or(disk.hostPath);
    const auto judged = bind_policy::precheck_bind_mount(disk.hostPath, target, policy);
    EXPECT_TRUE(judged.has_value()) << disk.hostPath << ": " << bind_policy::describe_bind_mount_refusal(judged.error());
  }
}

}  // namespace
}  // namespace mrvn::appcontainer
