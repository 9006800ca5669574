/*
 * Tests loading, parsing, serialising and persisting a worker identity kept as identity.json plus
 * key.pem, cert.pem and ca.pem in the directory that resolve_identity_dir picks from
 * MRVN_IDENTITY_DIR. The fixture inherits the temporary environment from IdentityEnvTest and
 * creates the identity directory. load() resolves the directory again on every call, so tests that
 * change the variable are honoured. Failures are checked by error kind and by a prefix of the
 * display text. The last test forks children that stop persist_worker_identity at named stages
 * through a test hook, to check what a crash leaves on disk.
 */
#include "identity/identity_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "identity/identity_env.hpp"
#include "identity/identity_files.hpp"

namespace mrvn::identity {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Carries all six keys the loader requires; LoadsACompleteIdentity expects them back in
// IdentityMeta's field order: worker_id, org_id, role, not_after, spki_pin, controller_url.
constexpr const char* kMetaJson =
    R"({"worker_id":"w-1","org_id":"o-1","role":"worker","not_after":"2030-01-01T00:00:00Z",)"
    R"("spki_pin":"pin-1","controller_url":"wss://c:8443/ws/worker"})";

// Keeps permission, setuid, setgid and sticky bits. lstat reports a symbolic link's own mode, not
// its target's. On failure the zero-initialised stat yields 0, which then fails the caller's mode
// comparison as well.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every field derives from the tag, so the persist tests can tell which enrollment is on disk: "a"
// gives worker id w-a, org o-a, cert "CERT a", CA "CA a" and pin pin-a, with a fixed not_after of
// 2031.
EnrollResponse response(const std::string& tag) {
  return EnrollResponse{
      "w-" + tag, "o-" + tag, "worker", "CERT " + tag, "CA " + tag, "pin-" + tag, "2031-01-01T00:00:00Z"};
}

class IdentityStoreTest : public testing::IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    // identity_file("") is the identity directory itself; write_complete_identity needs it to
    // exist, while the persist tests remove it to see persist recreate it with mode 0700.
    fs::create_directories(identity_file(""));
  }
  void write_complete_identity() const {
    write_text(identity_file("identity.json"), kMetaJson);
    write_text(identity_file("key.pem"), "KEY");
    write_text(identity_file("cert.pem"), "CERT");
    write_text(identity_file("ca.pem"), "CA");
  }
  WorkerResult<WorkerIdentity> load() const { return load_worker_identity(resolve_identity_dir()); }
};

TEST_F(IdentityStoreTest, LoadsACompleteIdentity) {
  write_complete_identity();
  auto id = load();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta,
            (IdentityMeta{"w-1", "o-1", "worker", "2030-01-01T00:00:00Z", "pin-1", "wss://c:8443/ws/worker"}));
  EXPECT_EQ(id->worker_id(), "w-1");
  EXPECT_EQ(id->key_pem, "KEY");
  EXPECT_EQ(id->cert_pem, "CERT");
  EXPECT_EQ(id->ca_pem, "CA");
}

// Table-driven: each case damages a complete identity in one way and names the error kind and the
// start of the display text it must produce.
TEST_F(IdentityStoreTest, LoadFailures) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> damage;
    WorkerError::Kind kind;
    std::string text_prefix;  // of the display form
  };
  const std::vector<Case> cases = {
      {"no identity.json but the PEM files", [](const fs::path& d) { fs::remove((d / "identity.json").string()); },
       WorkerError::Kind::NotEnrolled, WorkerError::not_enrolled().to_string()},
      {"no cert.pem", [](const fs::path& d) { fs::remove((d / "cert.pem").string()); },
       WorkerError::Kind::IdentityStore, "identity store: cert.pem: No such file or directory (os error 2)"},
      {"no ca.pem and no key.pem: key.pem is named first",
       [](const fs::path& d) {
         // With two files missing only one failure is reported, and the expected text shows
         // key.pem is checked before ca.pem.
         fs::remove((d / "ca.pem").string());
         fs::remove((d / "key.pem").string());
       },
       WorkerError::Kind::IdentityStore, "identity store: key.pem: No such file or directory (os error 2)"},
      {"spki_pin missing",
       [](const fs::path& d) {
         write_text((d / "identity.json").string(),
                    R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","controller_url":"u"})");
       },
       WorkerError::Kind::IdentityStore, "identity store: identity.json: missing field `spki_pin`"},
      {"a key given twice",
       [](const fs::path& d) {
         write_text((d / "identity.json").string(),
                    R"({"worker_id":"w","worker_id":"x","org_id":"o","role":"r","not_after":"n","spki_pin":"p",)"
                    R"("controller_url":"u"})");
       },
       WorkerError::Kind::IdentityStore, "identity store: identity.json: duplicate field `worker_id`"},
      {"not JSON", [](const fs::path& d) { write_text((d / "identity.json").string(), "{"); },
       WorkerError::Kind::IdentityStore, "identity store: identity.json: "},
      {"identity.json is a symbolic link",
       [](const fs::path& d) {
         // The link points at valid metadata in the same directory, yet loading still fails, so a
         // link is refused for what it is, not for what it points at.
         write_text((d / "real.json").string(), kMetaJson);
         fs::remove((d / "identity.json").string());
         fs::create_symlink("real.json", (d / "identity.json").string());
       },
       WorkerError::Kind::IdentityStore, "identity store: Too many levels of symbolic links (os error 40)"},
      {"key.pem is a symbolic link",
       [](const fs::path& d) {
         write_text((d / "other.pem").string(), "KEY");
         fs::remove((d / "key.pem").string());
         fs::create_symlink("other.pem", (d / "key.pem").string());
       },
       WorkerError::Kind::IdentityStore, "identity store: key.pem: Too many levels of symbolic links (os error 40)"},
      {"identity.json is a dangling symbolic link",
       [](const fs::path& d) {
         // A dangling link gives the same link error rather than NotEnrolled, so a link at the
         // metadata name is never mistaken for an absent file.
         fs::remove((d / "identity.json").string());
         fs::create_symlink("nowhere.json", (d / "identity.json").string());
       },
       WorkerError::Kind::IdentityStore, "identity store: Too many levels of symbolic links (os error 40)"},
  };
  // Each case starts from a freshly made complete identity, so damage from one case cannot leak
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(identity_file(""));
    fs::create_directories(identity_file(""));
    write_complete_identity();
    c.damage(identity_file(""));
    auto id = load();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), c.kind);
    // rfind(prefix, 0) == 0 is a starts-with test; the "not JSON" case gives only "identity.json:
    // " because the parser's own message follows it.
    EXPECT_EQ(id.error().to_string().rfind(c.text_prefix, 0), 0u) << id.error().to_string();
  }
}

// Keys may come in any order and unknown keys are ignored; the array form maps six positional
// strings to the fields in order. Five elements, or a worker_id that is a number, are rejected.
TEST_F(IdentityStoreTest, MetaReaderAcceptsExtraKeysAndTheArrayForm) {
  auto extra = parse_identity_meta(
      R"({"extra":1,"controller_url":"u","spki_pin":"p","not_after":"n","role":"r","org_id":"o","worker_id":"w"})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, (IdentityMeta{"w", "o", "r", "n", "p", "u"}));
  auto array = parse_identity_meta(R"(["w","o","r","n","p","u"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *extra);
  EXPECT_FALSE(parse_identity_meta(R"(["w","o","r","n","p"])"));
  EXPECT_FALSE(parse_identity_meta(R"({"worker_id":1,"org_id":"o","role":"r","not_after":"n","spki_pin":"p",)"
                                   R"("controller_url":"u"})"));
}

// Output uses a two-space indent, keys in the fixed field order and no trailing newline.
TEST_F(IdentityStoreTest, SerialisesSixKeysInOrderPretty) {
  auto text = serialize_identity_meta(IdentityMeta{"w", "o", "r", "n", "p", "wss://h:1/ws/worker"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"worker_id\": \"w\",\n  \"org_id\": \"o\",\n  \"role\": \"r\",\n  \"not_after\": \"n\",\n"
            "  \"spki_pin\": \"p\",\n  \"controller_url\": \"wss://h:1/ws/worker\"\n}");
  // A lone 0xff byte is not valid UTF-8, so the JSON writer refuses it and the failure is reported
  // with the Json kind.
  auto bad = serialize_identity_meta(IdentityMeta{"\xff", "o", "r", "n", "p", "u"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), WorkerError::Kind::Json);
}

TEST_F(IdentityStoreTest, ResolvesTheDirectoryFromTheEnvironment) {
  ::unsetenv("MRVN_IDENTITY_DIR");
  // Both an unset and an empty MRVN_IDENTITY_DIR fall back to the fixed default directory.
  EXPECT_EQ(resolve_identity_dir(), fs::path("/etc/gpu-morvane/identity"));
  ::setenv("MRVN_IDENTITY_DIR", "", 1);
  EXPECT_EQ(resolve_identity_dir(), fs::path("/etc/gpu-morvane/identity"));
  ::setenv("MRVN_IDENTITY_DIR", "/srv/id", 1);
  EXPECT_EQ(resolve_identity_dir(), fs::path("/srv/id"));
  EXPECT_EQ(format_controller_ws_url("10.0.0.5", 9443), "wss://10.0.0.5:9443/ws/worker");
}

TEST_F(IdentityStoreTest, PersistWritesEveryFileWithItsModeAndLoadsBack) {
  fs::remove_all(identity_file(""));
  // Under umask 022 new files would come out 0644 and directories 0755, so the 0700 and 0600
  // checked below can only come from modes set explicitly by persist.
  const mode_t old_mask = ::umask(022);
  auto done = persist_worker_identity("10.0.0.5", 9443, "KEY new", response("a"));
  ::umask(old_mask);
  ASSERT_TRUE(done) << done.error().to_string();

  // ca.pem stays readable by everyone, while the key, certificate and metadata are owner-only.
  EXPECT_EQ(mode_of(identity_file("")), 0700u);
  EXPECT_EQ(mode_of(identity_file("key.pem")), 0600u);
  EXPECT_EQ(mode_of(identity_file("cert.pem")), 0600u);
  EXPECT_EQ(mode_of(identity_file("identity.json")), 0600u);
  EXPECT_EQ(mode_of(identity_file("ca.pem")), 0644u);
  EXPECT_EQ(read_text(identity_file("identity.json")),
            "{\n  \"worker_id\": \"w-a\",\n  \"org_id\": \"o-a\",\n  \"role\": \"worker\",\n"
            "  \"not_after\": \"2031-01-01T00:00:00Z\",\n  \"spki_pin\": \"pin-a\",\n"
            "  \"controller_url\": \"wss://10.0.0.5:9443/ws/worker\"\n}");

  // The key read back is the text passed to persist ("KEY new"); the certificate and CA come from
  // the response.
  auto id = load();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->key_pem, "KEY new");
  EXPECT_EQ(id->cert_pem, "CERT a");
  EXPECT_EQ(id->ca_pem, "CA a");
}

TEST_F(IdentityStoreTest, PersistReplacesAnExistingIdentityAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(persist_worker_identity("h", 1, "KEY a", response("a")));
  // A symbolic link planted under a fixed name is replaced, not written through.
  write_text(dir_.file("outside.pem"), "untouched");
  fs::remove(identity_file("cert.pem"));
  fs::create_symlink(dir_.file("outside.pem"), identity_file("cert.pem"));

  // The second persist runs with cert.pem as a link to outside.pem; the checks below show the link
  // was replaced and its target kept its text.
  ASSERT_TRUE(persist_worker_identity("h", 2, "KEY b", response("b")));
  auto id = load();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.worker_id, "w-b");
  EXPECT_EQ(id->meta.controller_url, "wss://h:2/ws/worker");
  EXPECT_EQ(id->key_pem, "KEY b");
  EXPECT_EQ(id->cert_pem, "CERT b");
  EXPECT_EQ(read_text(dir_.file("outside.pem")), "untouched");
  std::vector<std::string> names;
  // Listing the directory catches any staging file left beside the four final names.
  for (const auto& e : fs::directory_iterator(identity_file(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

TEST_F(IdentityStoreTest, PersistFailsWithIoWhenTheDirectoryCannotBeCreated) {
  // A regular file where the parent directory belongs makes directory creation fail, and that is
  // reported as Io, not IdentityStore.
  fs::remove_all(dir_.file("identity"));
  write_text(dir_.file("identity"), "a file where the directory belongs");
  ::setenv("MRVN_IDENTITY_DIR", dir_.file("identity/sub").c_str(), 1);
  auto done = persist_worker_identity("h", 1, "KEY", response("a"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), WorkerError::Kind::Io);
}

// A process that dies at any point of a re-enrollment leaves either the old
// identity whole or a node that is not enrolled: never a new key beside the
// old identity.json.
TEST_F(IdentityStoreTest, InterruptedPersistNeverMixesIdentities) {
  // Stage names reported by the hook, in the order persist reaches them; identity.json is renamed
  // last.
  const std::vector<std::string> stages = {"staged",           "removed",        "renamed:key.pem",
                                           "renamed:cert.pem", "renamed:ca.pem", "renamed:identity.json"};
  // static so the captureless lambda below can read it; fork copies the value set just before into
  // the child.
  static std::string stop_at;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage);
    fs::remove_all(identity_file(""));
    ASSERT_TRUE(persist_worker_identity("h", 1, "KEY old", response("old")));

    stop_at = stage;
    // The child exits 0 from inside the hook at the chosen stage; exit code 3 means persist
    // finished without reaching it, which the WEXITSTATUS check catches.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_replace_stage_hook_for_test([](std::string_view reached) {
        // _exit ends the child on the spot, without destructors or atexit handlers, so the files
        // are left as a crash at this stage would leave them.
        if (reached == stop_at) ::_exit(0);
      });
      (void)persist_worker_identity("h", 2, "KEY new", response("new"));
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto id = load();
    // At "staged" no final name has changed yet, so the old identity loads whole.
    if (stage == "staged") {
      ASSERT_TRUE(id) << id.error().to_string();
      EXPECT_EQ(id->key_pem, "KEY old");
      EXPECT_EQ(id->cert_pem, "CERT old");
      EXPECT_EQ(id->meta.worker_id, "w-old");
    } else if (stage == "renamed:identity.json") {
      ASSERT_TRUE(id) << id.error().to_string();
      EXPECT_EQ(id->key_pem, "KEY new");
      EXPECT_EQ(id->cert_pem, "CERT new");
      EXPECT_EQ(id->ca_pem, "CA new");
      EXPECT_EQ(id->meta.worker_id, "w-new");
    } else {
      // Between removal and the rename of identity.json there is no metadata file, so loading
      // reports NotEnrolled instead of pairing a new key with old metadata.
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind(), WorkerError::Kind::NotEnrolled);
    }
  }
}

}  // namespace
}  // namespace mrvn::identity
