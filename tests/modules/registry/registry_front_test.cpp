// The registry front's request parsing, image references, and the registry
// module's commands against a stand-in Docker daemon.
#include "modules/registry/registry_front.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "json/write.hpp"
#include "modules/registry/image_reference.hpp"
#include "modules/registry/registry_module.hpp"
#include "support/async_test.hpp"
#include "support/module_command.hpp"
#include "support/subprocess.hpp"

namespace mrvn::registry {
namespace {

using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// Builds a Basic authorization header by standard base64-encoding the text. Each full 3-byte group
// packs into 24 bits and splits into four 6-bit alphabet indices. The loop test `i + 2 < size`
// cannot underflow on short input, so an empty string yields just "Basic ".
std::string basic(std::string_view user_password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < user_password.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(user_password[i]) << 16) |
                   (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                   static_cast<unsigned char>(user_password[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One or two leftover bytes get "==" or "=" padding. For example, a 10-byte input gives three
  // full groups and one leftover byte.
  if (user_password.size() - i == 1) {
    const auto n = static_cast<unsigned char>(user_password[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (user_password.size() - i == 2) {
    const auto n = (static_cast<unsigned char>(user_password[i]) << 16) |
                   (static_cast<unsigned char>(user_password[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return "Basic " + out;
}

// A well-formed digest of exactly 64 lowercase hex digits, reused by the route and digest tests.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Only names with the lowercase "mrvn/" prefix decode. The body must be an even number of hex
// digits, in either case, forming at most 255 bytes. The cases show 510 digits accepted and 512
// rejected. Decoded bytes such as "../" or a UTF-8 sequence come back unchanged, and any other
// character fails the whole name.
TEST(RegistryName, DecodesOnlyTheLanEncoding) {
  struct Case {
    std::string name;
    std::optional<std::string> repository;
  };
  const std::vector<Case> cases = {
      {encode_registry_name("docker.io/library/nginx"), "docker.io/library/nginx"},
      {"mrvn/646F636B6572", "docker"},
      {"mrvn/c3a9", "\xc3\xa9"},
      {"mrvn/" + std::string(510, '6'), std::string(255, 'f')},
      {"mrvn/" + std::string(512, '6'), std::nullopt},
      {"mrvn/646", std::nullopt},
      {"mrvn/", std::nullopt},
      {"mrvn/zz", std::nullopt},
      {"mrvn/c3", std::nullopt},
      {"mrvn/2e2e2f", "../"},
      {"library/nginx", std::nullopt},
      {"MRVN/6161", std::nullopt},
      {"mrvn/61%2f", std::nullopt},
  };
  // Streaming the input name labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(decode_registry_name(c.name), c.repository) << c.name;
  // Encoding writes lowercase hex for every byte, including the slash, so its output always
  // satisfies the decoder's prefix and digit rules.
  EXPECT_EQ(encode_registry_name("a/B"), "mrvn/612f42");
}

// The name runs up to the last "/manifests/" or "/blobs/" segment, so earlier keyword segments
// stay part of the name. An empty name or reference, a bare "/v2", and any other endpoint give no
// route.
TEST(RegistryPath, RoutesManifestsBlobsAndNothingElse) {
  using Kind = RegistryRoute::Kind;
  struct Case {
    std::string path;
    std::optional<Kind> kind;
    std::string name;
    std::string reference;
  };
  const std::vector<Case> cases = {
      {"/v2/", Kind::Base, "", ""},
      {"/v2/mrvn/61/manifests/latest", Kind::Manifest, "mrvn/61", "latest"},
      {"/v2/mrvn/61/blobs/" + kDigest, Kind::Blob, "mrvn/61", kDigest},
      {"/v2/a/manifests/b/manifests/c", Kind::Manifest, "a/manifests/b", "c"},
      {"/v2/a/blobs/x/manifests/c", Kind::Manifest, "a/blobs/x", "c"},
      {"/v2/a/manifests/", std::nullopt, "", ""},
      {"/v2//manifests/x/blobs/y", std::nullopt, "", ""},
      {"/v2/a/blobs/", std::nullopt, "", ""},
      {"/v2/a/tags/list", std::nullopt, "", ""},
      {"/v2", std::nullopt, "", ""},
      {"/v2/_catalog", std::nullopt, "", ""},
      {"/v3/a/blobs/b", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto route = parse_registry_path(c.path);
    // ASSERT stops this case before `*c.kind` is dereferenced when the parser returned a route the
    // table did not expect.
    ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.path;
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind) << c.path;
    EXPECT_EQ(route->name, c.name) << c.path;
    EXPECT_EQ(route->reference, c.reference) << c.path;
  }
}

// Accepted only with the "sha256:" prefix and exactly 64 hex digits, upper or lower case. A length
// off by one, or any non-hex character, is rejected.
TEST(RegistryDigest, Sha256Form) {
  EXPECT_TRUE(is_sha256_digest(kDigest));
  EXPECT_TRUE(is_sha256_digest("sha256:" + std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_digest("sha512:" + std::string(64, 'a')));
  EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_sha256_digest("sha256:../" + std::string(61, 'a')));
}

// The scheme must be exactly "Basic" followed by one space. The payload must be strict standard
// base64 with correct padding. The decoded user must be exactly "registry", and the password must
// be non-empty. Splitting happens at the first colon, so later colons stay in the password. A
// password whose bytes are not valid UTF-8 is also refused.
TEST(RegistryCredentials, BasicUserRegistryWithAPassword) {
  struct Case {
    std::string header;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {basic("registry:tok.sig"), "tok.sig"},
      {basic("registry:a:b:c"), "a:b:c"},
      {basic("registry:"), std::nullopt},
      {basic("other:tok"), std::nullopt},
      {basic("registrytok"), std::nullopt},
      {basic("Registry:tok"), std::nullopt},
      {basic("registry:\xff\xfe"), std::nullopt},
      {"basic " + basic("registry:tok").substr(6), std::nullopt},
      {"Basic  " + basic("registry:tok").substr(6), std::nullopt},
      {"Bearer tok", std::nullopt},
      {"Basic cmVnaXN0cnk6dG9r", "tok"},
      {"Basic cmVnaXN0cnk6dG8", std::nullopt},      // padding missing
      {"Basic cmVnaXN0cnk6dG9r==", std::nullopt},  // padding where none belongs
      {"Basic cmVnaXN0cnk6d-9r", std::nullopt},    // URL-safe alphabet
      {"Basic ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_basic_password(c.header), c.password) << c.header;
}

// Any document without a string "mediaType" in a top-level object falls back to
// kDefaultManifestMediaType. That covers other JSON shapes, unparsable text and an empty body.
TEST(RegistryManifest, MediaTypeFromTheDocument) {
  struct Case {
    std::string manifest;
    std::string type;
  };
  const std::string oci = std::string(kDefaultManifestMediaType);
  const std::vector<Case> cases = {
      {R"({"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
       "application/vnd.oci.image.index.v1+json"},
      {R"({"schemaVersion":2,"layers":[]})", oci},
      {R"({"mediaType":7})", oci},
      {R"(["mediaType"])", oci},
      {"not json", oci},
      {"", oci},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_media_type(c.manifest), c.type) << c.manifest;
}

// The returned callable rereads the file on every call rather than caching. A missing file, a
// disabled peerServe section or malformed JSON all yield 0, and a later call picks up edits.
TEST(RegistryBudget, ReadsTheManifestAtEachCall) {
  testing::TempDir dir;
  const std::string path = dir.path().string() + "/manifest.json";
  const auto budget = manifest_registry_budget(path);
  EXPECT_EQ(budget(), 0U);
  testing::write_text(path, R"({"image":"","dataRoot":"/data","peerServe":{"aggregateMiBps":7}})");
  EXPECT_EQ(budget(), 7U);
  testing::write_text(path, R"({"image":"","dataRoot":"/data","peerServe":{"enabled":false}})");
  EXPECT_EQ(budget(), 0U);
  testing::write_text(path, "{broken");
  EXPECT_EQ(budget(), 0U);
}

// A bare name gets "docker.io/library/" and the tag "latest". A first segment with a dot, a port
// or "localhost" is kept as the host. A digest replaces any tag and sets the last field true.
TEST(ImageReference, ParsesAndNormalizes) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  struct Case {
    std::string text;
    ImageReference parsed;
  };
  const std::vector<Case> cases = {
      {"nginx", {"docker.io/library/nginx", "latest", false}},
      {"myorg/app:2", {"docker.io/myorg/app", "2", false}},
      {"registry.local:5000/app", {"registry.local:5000/app", "latest", false}},
      {"localhost/app:dev", {"localhost/app", "dev", false}},
      {"nginx:1.25@" + digest, {"docker.io/library/nginx", digest, true}},
      {"127.0.0.1:8300/mrvn/61@" + digest, {"127.0.0.1:8300/mrvn/61", digest, true}},
      {"127.0.0.1:8300/mrvn/61:v1", {"127.0.0.1:8300/mrvn/61", "v1", false}},
      {"docker.io/library/nginx:latest", {"docker.io/library/nginx", "latest", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_reference(c.text), c.parsed) << c.text;
  // For a digest reference, the digest stays in the first element and the tag is empty. For a
  // tagged reference, repository and tag come apart, matching the fromImage and tag query sent on
  // pull.
  EXPECT_EQ(split_image_pull_reference("nginx@" + digest),
            (std::pair<std::string, std::string>{"docker.io/library/nginx@" + digest, ""}));
  EXPECT_EQ(split_image_pull_reference("myorg/app:2"),
            (std::pair<std::string, std::string>{"docker.io/myorg/app", "2"}));
}

// The module's commands; the Docker daemon is a stand-in that reports no
// containerd snapshotter unless told.
class RegistryModuleTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the server endpoint and the services are
  // ready here. Pointing containerd at a socket that does not exist keeps containerd checks from
  // succeeding.
  RegistryModuleTest() {
    services.docker = std::make_shared<const docker::DockerConnection>(
        docker::DockerClient(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"}));
    services.containerd_sockets = std::vector<std::string>{"/nonexistent/containerd.sock"};
    module = new_registry_module(services);
  }

  // The /info reply lists no containerd snapshotter, which is what makes enabling fail. A failed
  // pull still answers 200, with the error carried in the JSON body. Every unlisted path gets a
  // 404.
  FakeResponse answer(const RecordedRequest& r) {
    if (r.path.ends_with("/info")) return FakeResponse::json(200, R"({"DriverStatus":[["Backing Filesystem","extfs"]]})");
    if (r.path.ends_with("/images/json")) {
      return FakeResponse::json(200, R"([{"Id":"sha256:a","RepoTags":["app:1"],"RepoDigests":[],"Size":10}])");
    }
    if (r.path.ends_with("/images/create")) {
      return pull_fails ? FakeResponse::json(200, R"({"error":"manifest unknown"})")
                        : FakeResponse::json(200, R"({"status":"Downloaded"})");
    }
    return FakeResponse::json(404, R"({"message":"no"})");
  }

  module::ModuleResult run(const std::string& command, const json::Value& payload) {
    return test::handle_command(*module, command, payload, context);
  }

  // When set, later pulls report an error through the image-create stream.
  bool pull_fails = false;
  FakeDockerServer server{[this](const RecordedRequest& r) { return answer(r); }};
  RegistryServices services{.enabled = std::make_shared<RegistryEnabled>(false)};
  module::WorkerModulePtr module;
  // The channel must be declared before context, because context captures its sender. Capacity 8
  // is enough for the events a single command emits.
  rt::Channel<module::WsMessage> channel = rt::make_channel<module::WsMessage>(8);
  module::ModuleContextPtr context = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      "node-1", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}, rt::process_clock()});
};

// The enabled field must be a JSON boolean inside an object. Strings, null, a missing key and
// arrays all get the same error.
TEST_F(RegistryModuleTest, ConfigRefusesNonBooleansAndDisablesIdempotently) {
  for (const char* payload : {R"({"enabled":"true"})", R"({})", R"({"enabled":null})", R"([true])"}) {
    EXPECT_EQ(test::error_text(run("cmd:registry_config", json::Value::parse(payload))), "bad payload: enabled is required")
        << payload;
  }
  services.enabled->store(true);
  // The loop runs twice to show that disabling an already-disabled registry gives the same reply
  // and state.
  for (int i = 0; i < 2; ++i) {
    const auto reply = run("cmd:registry_config", json::Value::parse(R"({"enabled":false})"));
    ASSERT_TRUE(reply) << test::error_text(reply);
    EXPECT_EQ(json::write_compact(*reply).value(),
              R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
    EXPECT_FALSE(services.enabled->load());
  }
  EXPECT_EQ(module->capability(*context).detail, "LAN image registry disabled");
}

// The earlier enabled state is stored first, so the test can show that a refused enable leaves
// both the flag and the capability detail untouched.
TEST_F(RegistryModuleTest, FailedEnableKeepsTheEarlierState) {
  services.enabled->store(true);
  const auto reply = run("cmd:registry_config", json::Value::parse(R"({"enabled":true})"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "Docker is not using the containerd image store");
  EXPECT_TRUE(services.enabled->load());
  EXPECT_EQ(module->capability(*context).detail, "LAN image registry enabled");
}

TEST_F(RegistryModuleTest, StageEngineImagePullsAndReportsImages) {
  // A whitespace-only string and a non-string both count as missing.
  EXPECT_EQ(test::error_text(run("cmd:stage_engine_image", json::Value::parse(R"({"image":"   "})"))),
            "bad payload: image is required");
  EXPECT_EQ(test::error_text(run("cmd:stage_engine_image", json::Value::parse(R"({"image":5})"))),
            "bad payload: image is required");

  const auto reply = run("cmd:stage_engine_image", json::Value::parse(R"({"image":"myorg/app:2"})"));
  ASSERT_TRUE(reply) << test::error_text(reply);
  EXPECT_EQ(json::write_compact(*reply).value(), R"({"ok":true})");
  bool pulled = false;
  // The scan covers all recorded requests, because /info and /images/json are called too. Only
  // image-create requests are checked.
  for (const auto& r : server.requests()) {
    if (r.path.ends_with("/images/create")) {
      pulled = true;
      EXPECT_EQ(r.query.at("fromImage"), "docker.io/myorg/app") << r.target;
      EXPECT_EQ(r.query.at("tag"), "2") << r.target;
    }
  }
  EXPECT_TRUE(pulled);
  // try_recv does not block, so the images event must already be queued when the command returns.
  // Its fields map RepoTags, Id and Size from the /images/json reply and take nodeId from the
  // context.
  auto event = channel.receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:images_event");
  EXPECT_EQ(json::write_compact(module::payload_of(*event)).value(),
            R"({"nodeId":"node-1","images":[{"ref":"app:1","imageId":"sha256:a","sizeBytes":10}]})");

  pull_fails = true;
  // The error names the image as the caller gave it, not its normalised form, followed by the
  // daemon's error text.
  EXPECT_EQ(test::error_text(run("cmd:stage_engine_image", json::Value::parse(R"({"image":"nginx"})"))),
            "pull nginx: manifest unknown");
  // A command the module does not own is rejected as unavailable rather than ignored.
  EXPECT_EQ(test::error_text(run("cmd:other", json::Value::object())),
            "capability unavailable: registry owns no command cmd:other");
}

}  // namespace
}  // namespace mrvn::registry
