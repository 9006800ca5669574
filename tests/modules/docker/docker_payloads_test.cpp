/*
 * Checks how the docker module's JSON payloads decode and how they refuse bad input. It covers
 * object and array forms, missing, null and defaulted members, error messages that name the
 * problem, duplicate members in raw text, and range checks when 64-bit GPU ids and ports are
 * narrowed. Most cases decode an already parsed json::Value; the duplicate-member case decodes
 * straight from text with decode_text.
 */
#include "modules/docker/docker_payloads.hpp"

#include <gtest/gtest.h>

namespace mrvn::docker {
namespace {

// Returns an empty string when decoding succeeds. Every refusal case below looks for a non-empty
// substring, so a payload that decodes by mistake fails its check rather than passing silently.
template <class T>
std::string decode_error(std::string_view text) {
  auto decoded = json::decode<T>(json::Value::parse(text));
  return decoded ? std::string() : decoded.error().message();
}

TEST(DockerPayloads, DecodeObjectsAndArrays) {
  // The stray requestId member does not make decoding fail, so members the payload does not know
  // are tolerated.
  auto launch = json::decode<LaunchPayload>(json::Value::parse(
      R"({"image":"img","name":"n","gpuIds":[1,3],"ports":{"8000/tcp":8001},"env":{"A":"b"},"command":" a  b ",)"
      R"("networkMode":"host","requestId":"stray"})"));
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->gpuIds, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(launch->ports->at("8000/tcp"), 8001u);
  EXPECT_EQ(launch->networkMode, "host");

  // LogsPayload also decodes from a two-element array, taken in field order: containerId first,
  // then tail.
  auto logs = json::decode<LogsPayload>(json::Value::parse(R"(["abc", 50])"));
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->containerId, "abc");
  EXPECT_EQ(logs->tail, 50u);

  // StopPayload's force takes null as an empty optional, while RemovePayload below defaults an
  // absent force to false but refuses null, as the refusal cases show.
  auto stop = json::decode<StopPayload>(json::Value::parse(R"({"containerId":"c","force":null})"));
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->force.value_or(false));

  auto remove = json::decode<RemovePayload>(json::Value::parse(R"({"containerId":"c"})"));
  ASSERT_TRUE(remove);
  EXPECT_FALSE(remove->force);

  // A null body decodes to an empty optional, the same as leaving it out.
  auto forward = json::decode<HttpForwardPayload>(json::Value::parse(R"({"url":"u","method":"GET","body":null})"));
  ASSERT_TRUE(forward);
  EXPECT_FALSE(forward->body);
}

TEST(DockerPayloads, RefusalsNameTheProblem) {
  struct Case {
    std::string name;
    std::function<std::string()> error;
    std::string contains;
  };
  // Each case pairs a label, a lambda that produces the decoder's error text, and a substring that
  // the text must contain.
  const std::vector<Case> cases = {
      {"launch without name", [] { return decode_error<LaunchPayload>(R"({"image":"i"})"); }, "missing field `name`"},
      {"remove with null force",
       [] { return decode_error<RemovePayload>(R"({"containerId":"c","force":null})"); }, "invalid type: null"},
      {"logs array too short", [] { return decode_error<LogsPayload>(R"(["abc"])"); },
       "struct LogsPayload with 2 elements"},
      {"logs array too long", [] { return decode_error<LogsPayload>(R"(["abc", 1, 2])"); }, "invalid length 3"},
      {"health port above 16 bits",
       [] { return decode_error<HealthCheckPayload>(R"({"port":70000,"path":"/","timeoutMs":1})"); },
       "expected u16"},
      {"negative tail", [] { return decode_error<LogsPayload>(R"({"containerId":"c","tail":-1})"); }, "expected u64"},
      {"container id not text", [] { return decode_error<ContainerRefPayload>(R"({"containerId":5})"); },
       "invalid type"},
      {"not an object", [] { return decode_error<LogStreamStopPayload>("\"s\""); }, "struct LogStreamStopPayload"},
  };
  for (const auto& c : cases) {
    const std::string error = c.error();
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.name << ": " << error;
  }
}

TEST(DockerPayloads, DuplicateMembersAreRefusedInCommandText) {
  // A member given twice is refused with an error naming it, rather than one of the two values
  // being kept.
  auto decoded = json::decode_text<ContainerRefPayload>(R"({"containerId":"a","containerId":"b"})");
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message().find("duplicate field `containerId`"), std::string::npos);
}

TEST(DockerPayloads, OutOfRangeGpuIdsAndPortsAreRefusedNotTruncated) {
  LaunchPayload p;
  // 4294967295 is the largest 32-bit value and passes through unchanged; 4294967296 (2^32) is
  // refused with a message rather than wrapping to 0.
  p.gpuIds = std::vector<std::uint64_t>{0, 4294967295ULL};
  ASSERT_TRUE(launch_gpu_indices(p));
  EXPECT_EQ(*launch_gpu_indices(p), (std::vector<std::uint32_t>{0, 4294967295U}));
  p.gpuIds = std::vector<std::uint64_t>{4294967296ULL};
  ASSERT_FALSE(launch_gpu_indices(p));
  EXPECT_EQ(launch_gpu_indices(p).error(), "gpuIds: 4294967296 is not a GPU index");

  // The same narrowing applies to host ports: 65535 fits in 16 bits, while 65536 is refused rather
  // than truncated.
  p.ports = std::map<std::string, std::uint64_t>{{"8000/tcp", 65535}};
  ASSERT_TRUE(launch_host_ports(p));
  p.ports = std::map<std::string, std::uint64_t>{{"8000/tcp", 65536}};
  ASSERT_FALSE(launch_host_ports(p));
  EXPECT_NE(launch_host_ports(p).error().find("65536 is not a port"), std::string::npos);
}

}  // namespace
}  // namespace mrvn::docker
