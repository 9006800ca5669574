/*
 * Tests the helpers for staging engine images through a LAN registry. They cover the registry
 * address, image references, the canonical tag an image is stored under, pull-progress text and
 * spotting authorisation failures. They also cover credentials, alias files under the runtime
 * directory and files written into Docker's certs.d. Most are pure functions checked case by case;
 * the alias and certs tests use a temporary directory and check content, modes and links.
 */
#include "modules/staging/image/lan_registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace fs = std::filesystem;

/// "mrvn/" and the hex of `repository`.
std::string lan_name(std::string_view repository) {
  // Each byte becomes two lowercase hex digits, high nibble first. For example, "a" (0x61) adds
  // "61", so the name is 5 + 2n characters for n bytes.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "mrvn/";
  for (unsigned char c : repository) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

TEST(LanRegistry, AddressBracketsBareIpv6Hosts) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string address;
  } cases[] = {
      {"fd00::5", 8300, "[fd00::5]:8300"},
      {"[fd00::5]", 8300, "[fd00::5]:8300"},
      {"::1", 443, "[::1]:443"},
      {"10.0.0.7", 8300, "10.0.0.7:8300"},
      {"peer.lan", 1, "peer.lan:1"},
  };
  // A host containing ":" is bracketed unless it already is; IPv4 addresses and names are joined
  // to the port unchanged.
  for (const auto& c : cases) EXPECT_EQ(lan_registry_address(c.host, c.port), c.address) << c.host;
}

TEST(LanRegistry, ReferenceEncodesTheNormalizedRepository) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string image;
    std::string reference;
  } cases[] = {
      {"nginx", "10.0.0.7:8300/" + lan_name("docker.io/library/nginx") + ":latest"},
      {"nginx:1.25", "10.0.0.7:8300/" + lan_name("docker.io/library/nginx") + ":1.25"},
      {"ghcr.io/org/engine:v2", "10.0.0.7:8300/" + lan_name("ghcr.io/org/engine") + ":v2"},
      {"vllm/vllm-openai@" + digest, "10.0.0.7:8300/" + lan_name("docker.io/vllm/vllm-openai") + "@" + digest},
      {"localhost:5000/e:t@" + digest, "10.0.0.7:8300/" + lan_name("localhost:5000/e") + "@" + digest},
  };
  // The repository is normalised before encoding: a bare name gains docker.io/library/, a two-part
  // name gains docker.io/, and a first part naming a registry such as ghcr.io or localhost:5000 is
  // kept. The tag defaults to latest. When a digest is present, the reference ends with "@" and
  // the digest instead of the tag.
  for (const auto& c : cases) {
    auto got = lan_registry_reference("10.0.0.7:8300", c.image);
    ASSERT_TRUE(got) << c.image;
    EXPECT_EQ(*got, c.reference) << c.image;
  }
}

TEST(LanRegistry, RepositoriesOver125BytesCannotBeEncoded) {
  // "r.io/" names a registry, so the repository is kept as written.
  const std::string fits = "r.io/" + std::string(120, 'a');     // 125 bytes: 5 + 250 characters
  const std::string too_long = "r.io/" + std::string(121, 'a');  // 126 bytes
  auto ok = lan_registry_reference("h:1", fits + ":t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "h:1/" + lan_name(fits) + ":t");
  // One more repository byte, 126 in all, would give a 257-character name; that reference is
  // refused below.
  EXPECT_EQ(lan_name(fits).size(), 255U);
  auto refused = lan_registry_reference("h:1", too_long + ":t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "image repository is too long for the LAN registry encoding");
}

TEST(LanRegistry, CanonicalTagOfTagAndDigestReferences) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  struct Case {
    std::string image;
    CanonicalTag tag;
  } cases[] = {
      {"nginx", {"docker.io/library/nginx", "latest"}},
      {"org/engine:v1", {"docker.io/org/engine", "v1"}},
      {"org/engine@" + digest, {"docker.io/org/engine", "mrvn-digest"}},
      {"org/engine:v3@" + digest, {"docker.io/org/engine", "v3"}},
      // The ":" of a registry port is not a tag.
      {"reg:5000/engine@" + digest, {"reg:5000/engine", "mrvn-digest"}},
      {"reg:5000/engine:v4@" + digest, {"reg:5000/engine", "v4"}},
  };
  // A tag in the reference is kept even alongside a digest; a digest alone is stored under the
  // fixed tag mrvn-digest.
  for (const auto& c : cases) EXPECT_EQ(canonical_tag(c.image), c.tag) << c.image;
}

TEST(LanRegistry, PullProgressLine) {
  struct Case {
    docker::PullProgress item;
    std::string line;
  } cases[] = {
      {{.status = "Downloading", .id = "abc", .progress = "[=>  ] 1MB/4MB"}, "Downloading · abc · [=>  ] 1MB/4MB"},
      {{.status = "Pulling fs layer", .id = "abc"}, "Pulling fs layer · abc"},
      {{.status = "Digest: sha256:1"}, "Digest: sha256:1"},
      {{.id = "abc", .progress = "50%"}, "abc · 50%"},
      {{}, "pulling image layers"},
  };
  // The non-empty parts among status, id and progress are joined with " · "; when all are empty, a
  // generic line is shown.
  for (const auto& c : cases) EXPECT_EQ(format_pull_progress(c.item), c.line);
}

TEST(LanRegistry, AuthorisationFailuresAreRecognised) {
  struct Case {
    std::string error;
    bool auth;
  } cases[] = {
      {"pull x: Head https://h/v2/: 401 Unauthorized", true},
      {"pull x: unauthorized: authentication required", true},
      {"pull x: UNAUTHORIZED", true},
      {"pull x: manifest unknown", false},
      {"pull x: connection refused", false},
  };
  // A 401, or "unauthorized" in any letter case, marks the error as an authorisation failure.
  for (const auto& c : cases) EXPECT_EQ(is_authorization_failure(c.error), c.auth) << c.error;
  const auto auth = lan_registry_credentials("grant-token");
  EXPECT_EQ(auth.username, "registry");
  EXPECT_EQ(auth.password, "grant-token");
  EXPECT_EQ(auth.server_address, "");
}

TEST(LanRegistry, AliasIsNamedBySha256AndNamesItsReference) {
  testing::TempDir dir;
  const fs::path run = dir.path() / "run";
  // SHA-256 of "abc".
  EXPECT_EQ(image_alias_path(run, "abc"),
            run / "image-aliases" / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");

  // The file holds only the canonical reference as given and the image id.
  ASSERT_TRUE(write_image_alias(run, {.canonical = "nginx", .image_id = "sha256:1"}));
  EXPECT_EQ(testing::read_text(image_alias_path(run, "nginx").string()),
            R"({"canonical":"nginx","image_id":"sha256:1"})");
  auto read = read_image_alias(run, "nginx");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->image_id, "sha256:1");
  // Exactly one file is in the directory, so the write leaves nothing else behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(run / "image-aliases"), fs::directory_iterator()), 1);

  // A file for another reference, bad JSON or a link is not an alias.
  struct Case {
    std::string what;
    std::string content;
  } cases[] = {
      {"another reference", R"({"canonical":"nginx:latest","image_id":"sha256:1"})"},
      {"not JSON", "{"},
      {"id not a text", R"({"canonical":"nginx","image_id":1})"},
  };
  // The stored canonical must equal the requested reference exactly, so "nginx:latest" is not
  // accepted for "nginx". The id must also be a string.
  for (const auto& c : cases) {
    testing::write_text(image_alias_path(run, "nginx").string(), c.content);
    EXPECT_FALSE(read_image_alias(run, "nginx")) << c.what;
  }
  fs::remove(image_alias_path(run, "nginx"));
  testing::write_text((dir.path() / "elsewhere.json").string(), R"({"canonical":"nginx","image_id":"sha256:1"})");
  // A link at the alias path is refused, even though its target holds a valid alias.
  fs::create_symlink(dir.path() / "elsewhere.json", image_alias_path(run, "nginx"));
  EXPECT_FALSE(read_image_alias(run, "nginx"));
}

TEST(LanRegistry, CertsFilesAreReplacedAndTheKeyIsNeverWiderThanOwner) {
  testing::TempDir dir;
  const fs::path certs = dir.path() / "certs.d" / "[fd00::5]:8300";
  const mode_t old_umask = ::umask(0);  // the widest creation mode a process could have
  ASSERT_TRUE(write_docker_certs_file(certs / "ca.crt", "CA", false));
  ASSERT_TRUE(write_docker_certs_file(certs / "client.key", "KEY-1", true));
  // A key left readable by an older writer, replaced by a fresh private one.
  ::chmod((certs / "client.key").c_str(), 0644);
  // Writing again replaces the file, so the key ends at 0600 even though the old one was 0644.
  ASSERT_TRUE(write_docker_certs_file(certs / "client.key", "KEY-2", true));
  ::umask(old_umask);

  struct stat st {};
  ASSERT_EQ(::stat((certs / "client.key").c_str(), &st), 0);
  // With umask 0, these modes come only from the writer: 0600 for a key, 0644 for other files.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(testing::read_text((certs / "client.key").string()), "KEY-2");
  ASSERT_EQ(::stat((certs / "ca.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  // Two files remain, so no other files are left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator()), 2);

  // A link planted at the key's name is replaced, never written through.
  const fs::path target = dir.path() / "victim";
  testing::write_text(target.string(), "untouched");
  fs::remove(certs / "client.key");
  fs::create_symlink(target, certs / "client.key");
  // The write replaces the link with a regular file and leaves the link's target unchanged.
  ASSERT_TRUE(write_docker_certs_file(certs / "client.key", "KEY-3", true));
  EXPECT_FALSE(fs::is_symlink(certs / "client.key"));
  EXPECT_EQ(testing::read_text(target.string()), "untouched");

  // A file where the directory should be.
  testing::write_text((dir.path() / "blocked").string(), "");
  // The parent path runs through a regular file, so creating the directory fails and the error
  // names that step.
  auto refused = write_docker_certs_file(dir.path() / "blocked" / "x" / "ca.crt", "CA", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create certs.d: ")) << refused.error();
  // A bare file name has no parent directory and is refused.
  EXPECT_EQ(write_docker_certs_file("ca.crt", "CA", false).error(), "certificate path has no parent");
}

TEST(LanRegistry, CertsRootFollowsTheEnvironmentEvenWhenEmpty) {
  ::unsetenv("MRVN_DOCKER_CERTS_DIR");
  // When the variable is unset, the default path is used. When it is set, even to an empty value,
  // it is taken as given with no fallback.
  EXPECT_EQ(docker_certs_root(), fs::path("/etc/docker/certs.d"));
  ::setenv("MRVN_DOCKER_CERTS_DIR", "", 1);
  EXPECT_EQ(docker_certs_root(), fs::path(""));
  ::setenv("MRVN_DOCKER_CERTS_DIR", "/tmp/certs", 1);
  EXPECT_EQ(docker_certs_root(), fs::path("/tmp/certs"));
  ::unsetenv("MRVN_DOCKER_CERTS_DIR");
}

}  // namespace
}  // namespace mrvn::staging
