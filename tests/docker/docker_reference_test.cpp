/*
 * Table tests for the reference and name checks: each case states whether image_reference_problem
 * accepts it, and the name test runs object_name_problem on good and bad names, plus the exact
 * messages from check_object_name and check_image_reference.
 */
#include "docker/docker_reference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrvn::docker {
namespace {

TEST(ImageReference, FollowsDockersGrammar) {
  const std::string hex64(64, 'e');
  struct Case {
    std::string reference;
    bool accepted;
  };
  // Accepted cases cover tags, registry hosts with ports (bracketed IPv6 included), digests with
  // 64 hex digits, bare digests and ids. Refused ones cover empty input, . or .. segments, empty
  // segments, uppercase repository names, bad separators, bad tags, short digests and stray
  // characters. Limits: a 128-character tag passes and 129 fails; a 255-character reference passes
  // and 256 fails.
  const Case cases[] = {
      {"busybox", true},
      {"busybox:latest", true},
      {"vllm/vllm-openai:v0.8.5", true},
      {"registry:5000/team/vllm:v1", true},
      {"localhost:5000/a__b/c.d/e---f:TAG_1.x-y", true},
      {"Registry.Example.com/app", true},
      {"[fe80::1]:5000/app:1", true},
      {"[::1]/app", true},
      {"app@sha256:" + hex64, true},
      {"app:1@sha256:" + hex64, true},
      {"sha256:" + hex64, true},
      {"0123abcd", true},
      {"127.0.0.1:5000/mrvn/6d6f64656c:1", true},
      {"", false},
      {"x/../../containers/victim", false},
      {"../x", false},
      {"./x", false},
      {"a/./b", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"Busybox", false},
      {"a..b", false},
      {"a___b", false},
      {"a._b", false},
      {"-a", false},
      {"a-", false},
      {"a:", false},
      {"a:.tag", false},
      {"a:" + std::string(129, 't'), false},
      {"a:" + std::string(128, 't'), true},
      {"app@sha256:abc", false},
      {"app@" + hex64, false},
      {"app@sha256:" + hex64 + "/..", false},
      {"a b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%2e%2e", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"host:port/app", false},
      {"-host:5000/app", false},
      {"[zz]:5000/app", false},
      {"[::1]x/app", false},
      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto problem = image_reference_problem(c.reference);
    // On a mismatch the problem text is printed, to show why a case was refused.
    EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("");
  }
}

TEST(ObjectName, FollowsDockersNameRule) {
  for (const std::string& name : std::vector<std::string>{"c1", "recipe-7", "mrvn-app-x.y_z", std::string(64, 'f')}) {
    EXPECT_FALSE(object_name_problem(name).has_value()) << name;
  }
  // Empty names, . and .., names starting with a dash or underscore, and names with a slash,
  // space, colon or percent are all refused.
  for (const std::string name : {"", ".", "..", "-x", "_x", "/c1", "c1/..", "a b", "a:b", "a%2F"}) {
    EXPECT_TRUE(object_name_problem(name).has_value()) << name;
  }
  // The message names the kind of object, quotes the value and gives the rule it broke.
  EXPECT_EQ(check_object_name("container", "..").error().to_string(),
            "refusing container name \"..\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
  EXPECT_EQ(check_image_reference("").error().to_string(), "refusing image reference \"\": it is empty");
}

}  // namespace
}  // namespace mrvn::docker
