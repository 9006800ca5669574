/*
 * Tests verify_release_signature and check_release_binding with real minisign keys and signatures.
 * A suite fixture signs one 300000-byte artifact once in the prehashed (ED) form and once in the
 * legacy (Ed) form. The cases then edit the four signature lines (untrusted comment, base64
 * signature, trusted comment, global signature) to show which changes are refused and with which
 * message. The artifact can be given as bytes or as an open file, and the trusted comment must
 * read name@build_id for the expected worker without naming a build older than the current one.
 */
#include <fcntl.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handover/release_download.hpp"
#include "handover/release_signature.hpp"
#include "minisign_tool.hpp"

namespace mrvn::handover {
namespace {

using test::MinisignKeys;

// Build ids are 14 digits, a dash and a 40-character lowercase hex commit. The trusted comment
// joins the worker name and the build id with "@".
const std::string kBuild = "20261214101500-0123456789abcdef0123456789abcdef01234567";
const std::string kWorker = "gpu-morvane-worker";

// Views the string's bytes without copying, so the view is valid only while the text lives.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uppercases ASCII letters. The unsigned char cast keeps bytes above 127 valid input for toupper.
std::string text_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Splits on newlines and drops any text after the last one, so a signature file yields exactly its
// four lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Appends a newline after every line, which restores the form that lines_of split.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// EVP_DecodeBlock counts "=" padding as zero bytes, so one byte is removed per "=" to get the true
// length. The output buffer starts as large as the input, which is always enough.
std::vector<std::uint8_t> decode(const std::string& b64) {
  std::vector<std::uint8_t> out(b64.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(b64.begin(), b64.end(), '='));
  return out;
}

// EVP_EncodeBlock writes 4 characters for every 3 bytes and then a terminating NUL. The extra byte
// makes room for that NUL, and the resize drops it.
std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One key pair and one signed artifact for the whole suite (minisign runs
// take a moment each).
class ReleaseSignature : public ::testing::Test {
 protected:
  // The key pairs and the temporary directory live as raw pointers for the whole suite and are
  // freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    other_keys_ = new MinisignKeys();
    dir_ = new testing::TempDir();
    artifact_ = std::string(300'000, '\0');
    // The artifact is a byte pattern derived from the index. It is written to two files, so each
    // signature form gets its own .minisig beside its artifact.
    for (std::size_t i = 0; i < artifact_.size(); ++i) artifact_[i] = static_cast<char>((i * 7919) >> 3);
    testing::write_text(file("artifact"), artifact_);
    // The comment "gpu-morvane-worker@" plus kBuild becomes the trusted comment, and the third
    // argument true selects the legacy form.
    prehashed_ = keys_->sign(file("artifact"), kWorker + "@" + kBuild);
    testing::write_text(file("legacy"), artifact_);
    legacy_ = keys_->sign(file("legacy"), kWorker + "@" + kBuild, true);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
    delete dir_;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // Verifies against the suite key, the artifact bytes in memory and the worker name. The current
  // build id defaults to kBuild.
  static std::expected<SignedRelease, std::string> verify(const std::string& signature,
                                                          const std::string& artifact = artifact_,
                                                          const std::string& current = kBuild) {
    return verify_release_signature(keys_->public_key(), bytes_of(artifact), signature, kWorker, current);
  }

  // Signs a copy of the artifact with `comment`.
  static std::string signed_with(const std::string& comment, bool legacy = false) {
    // Each call gets a fresh file numbered by counter_, so signatures never overwrite one
    // another's .minisig.
    const std::string path = file("comment-" + std::to_string(counter_++));
    testing::write_text(path, artifact_);
    return keys_->sign(path, comment, legacy);
  }

  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string artifact_;
  static inline std::string prehashed_;
  static inline std::string legacy_;
  static inline int counter_ = 0;
};

TEST_F(ReleaseSignature, AcceptsWhatMinisignSignsInBothForms) {
  // Byte 1 of the decoded signature line holds the second letter of the algorithm: "D" for
  // prehashed, "d" for legacy.
  ASSERT_EQ(decode(lines_of(prehashed_).at(1)).at(1), 'D');
  ASSERT_EQ(decode(lines_of(legacy_).at(1)).at(1), 'd');
  for (const std::string* signature : {&prehashed_, &legacy_}) {
    const auto release = verify(*signature);
    ASSERT_TRUE(release.has_value()) << release.error();
    // Both forms return the worker name and build id taken from the trusted comment.
    EXPECT_EQ(*release, (SignedRelease{kWorker, kBuild}));
  }
  // minisign itself accepts both files, so the verifier agrees with it on what is valid.
  EXPECT_TRUE(keys_->minisign_accepts(file("artifact"), file("artifact.minisig")));
  EXPECT_TRUE(keys_->minisign_accepts(file("legacy"), file("legacy.minisig")));
}

TEST_F(ReleaseSignature, ReadsTheArtifactFromItsFile) {
  for (const char* name : {"artifact", "legacy"}) {
    ArtifactFile artifact;
    // UniqueFd owns the descriptor. The size is set by hand, so below it can be made larger than
    // the file.
    artifact.fd = UniqueFd(::open(file(name).c_str(), O_RDONLY | O_CLOEXEC));
    artifact.size = artifact_.size();
    const std::string signature = testing::read_text(file(name) + ".minisig");
    const auto release = verify_release_signature(keys_->public_key(), artifact, signature, kWorker, kBuild);
    ASSERT_TRUE(release.has_value()) << name << ": " << release.error();
    EXPECT_EQ(release->build_id, kBuild);

    // A file shorter than its recorded size is a read failure, not a crash.
    artifact.size += 1;
    // The recorded size now reaches one byte past the end of the file.
    const auto shorter = verify_release_signature(keys_->public_key(), artifact, signature, kWorker, kBuild);
    ASSERT_FALSE(shorter.has_value()) << name;
    EXPECT_TRUE(shorter.error().starts_with("cannot read the artifact: ")) << shorter.error();
  }
}

TEST_F(ReleaseSignature, RefusesChangedArtifactsCommentsAndOtherKeys) {
  std::string changed = artifact_;
  // Flips the lowest bit of the middle byte.
  changed[changed.size() / 2] ^= 1;
  std::string longer = artifact_ + "x";
  std::vector<std::string> forged_comment = lines_of(prehashed_);
  // Changes the trusted comment without signing again, so the global signature no longer covers
  // it.
  forged_comment[2] = "trusted comment: " + kWorker + "@29991231235959-0123456789abcdef0123456789abcdef01234567";
  std::vector<std::string> other_id = lines_of(prehashed_);
  {
    auto sig = decode(other_id[1]);
    sig[2] ^= 1;  // key id
    other_id[1] = encode(sig);
  }
  std::vector<std::string> legacy_as_prehashed = lines_of(legacy_);
  {
    auto sig = decode(legacy_as_prehashed[1]);
    // Marks as prehashed a signature that was made over the raw file, so the verifier checks it
    // against the wrong message.
    sig[1] = 'D';
    legacy_as_prehashed[1] = encode(sig);
  }
  // A second key pair signs the same artifact with the same comment, so only the key differs.
  const std::string other_key_signature = [] {
    testing::write_text(file("other"), artifact_);
    return other_keys_->sign(file("other"), kWorker + "@" + kBuild);
  }();

  struct Case {
    const char* what;
    std::string signature;
    std::string artifact;
  };
  // Every case gets the same generic message, which does not say which part failed to verify.
  const Case cases[] = {
      {"changed byte, ED", prehashed_, changed},
      {"changed byte, Ed", legacy_, changed},
      {"extra byte, ED", prehashed_, longer},
      {"extra byte, Ed", legacy_, longer},
      {"trusted comment changed", join_lines(forged_comment), artifact_},
      {"key id of another key", join_lines(other_id), artifact_},
      {"Ed signature read as ED", join_lines(legacy_as_prehashed), artifact_},
      {"signed with another key", other_key_signature, artifact_},
  };
  for (const Case& c : cases) {
    const auto release = verify(c.signature, c.artifact);
    ASSERT_FALSE(release.has_value()) << c.what;
    // The message is the same whichever of the key id, algorithm, artifact or comment was changed.
    EXPECT_EQ(release.error(), "signature verification failed") << c.what;
  }
}

TEST_F(ReleaseSignature, RefusesLegacySignaturesOverDigestSizedArtifacts) {
  // The released artifact's prehashed signature with its algorithm bytes
  // made "Ed", presented with the artifact's BLAKE2b-512 digest: minisign
  // accepts the pair, as the algorithm bytes are signed by nothing.
  std::string digest(64, '\0');
  ASSERT_EQ(EVP_Digest(artifact_.data(), artifact_.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                       EVP_blake2b512(), nullptr),
            1);
  std::vector<std::string> forged = lines_of(prehashed_);
  {
    auto sig = decode(forged[1]);
    sig[1] = 'd';
    forged[1] = encode(sig);
  }
  testing::write_text(file("digest"), digest);
  testing::write_text(file("digest.minisig"), join_lines(forged));
  // minisign accepting the pair confirms the forged input is valid to it before the verifier is
  // asked.
  ASSERT_TRUE(keys_->minisign_accepts(file("digest"), file("digest.minisig")));

  // A legacy signature made for a 64-byte file is refused alike; one byte
  // less or more is an ordinary legacy signature.
  const auto legacy_of = [](const std::string& name, std::size_t size) {
    testing::write_text(file(name), artifact_.substr(0, size));
    return keys_->sign(file(name), kWorker + "@" + kBuild, true);
  };
  struct Case {
    std::string name;
    std::string signature;
    bool accepted;
  };
  // Only a 64-byte message is refused, whether its signature is forged or honestly signed in
  // legacy form.
  const Case cases[] = {
      {"digest", join_lines(forged), false},
      {"legacy-64", legacy_of("legacy-64", 64), false},
      {"legacy-63", legacy_of("legacy-63", 63), true},
      {"legacy-65", legacy_of("legacy-65", 65), true},
  };
  for (const Case& c : cases) {
    // The artifact is read back from the file written for the case, so memory and file hold the
    // same bytes.
    const std::string artifact = testing::read_text(file(c.name));
    ArtifactFile from_file;
    from_file.fd = UniqueFd(::open(file(c.name).c_str(), O_RDONLY | O_CLOEXEC));
    from_file.size = artifact.size();
    const auto in_memory = verify(c.signature, artifact);
    const auto read = verify_release_signature(keys_->public_key(), from_file, c.signature, kWorker, kBuild);
    // The bytes in memory and the open file must give the same outcome.
    for (const auto* release : {&in_memory, &read}) {
      if (c.accepted) {
        EXPECT_TRUE(release->has_value()) << c.name << ": " << release->error();
      } else {
        ASSERT_FALSE(release->has_value()) << c.name;
        EXPECT_EQ(release->error(), kLegacyDigestSizedRefusal) << c.name;
      }
    }
  }
}

TEST_F(ReleaseSignature, RefusesMalformedKeysAndSignatures) {
  // The two messages that every malformed-input error ends with, after a prefix that names the key
  // or the signature.
  const std::string encoding = "Invalid encoding in minisign data";
  const std::string algorithm = "This signature algorithm is not supported by this implementation";
  const auto lines = lines_of(prehashed_);
  // Copies the lines of the prehashed signature with one line replaced.
  auto with_line = [&](std::size_t index, const std::string& line) {
    auto copy = lines;
    copy[index] = line;
    return join_lines(copy);
  };
  // Rewrites the second algorithm byte of a base64 key or signature to an unknown value.
  auto with_algorithm = [](const std::string& b64, char second) {
    auto bytes = decode(b64);
    bytes[1] = static_cast<std::uint8_t>(second);
    return encode(bytes);
  };
  // The encoded public key. Cutting it to 52 characters decodes to too few bytes.
  const std::string key = keys_->public_key();

  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"key not base64", "!" + key.substr(1), prehashed_, "embedded public key invalid: " + encoding},
      {"key too short", key.substr(0, 52), prehashed_, "embedded public key invalid: " + encoding},
      {"key with a line end", key + "\n", prehashed_, "embedded public key invalid: " + encoding},
      {"empty key", "", prehashed_, "embedded public key invalid: " + encoding},
      {"key algorithm", with_algorithm(key, 'x'), prehashed_, "embedded public key invalid: " + algorithm},
      {"three lines", key, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
       "invalid signature format: " + encoding},
      {"empty signature", key, "", "invalid signature format: " + encoding},
      {"signature not base64", key, with_line(1, lines[1] + "*"), "invalid signature format: " + encoding},
      {"signature of 64 bytes", key, with_line(1, lines[3]), "invalid signature format: " + encoding},
      {"signature algorithm", key, with_line(1, with_algorithm(lines[1], 'x')),
       "invalid signature format: " + algorithm},
      {"no trusted comment prefix", key, with_line(2, lines[2].substr(1)), "invalid signature format: " + encoding},
      {"global signature of 74 bytes", key, with_line(3, lines[1]), "invalid signature format: " + encoding},
      {"a fifth line", key, prehashed_ + "extra\n", "invalid signature format: " + encoding},
  };
  for (const Case& c : cases) {
    const auto release = verify_release_signature(c.key, bytes_of(artifact_), c.signature, kWorker, kBuild);
    ASSERT_FALSE(release.has_value()) << c.what;
    EXPECT_EQ(release.error(), c.error) << c.what;
  }
}

TEST_F(ReleaseSignature, AcceptsCrlfLineEnds) {
  std::string crlf;
  // With every line ended by CR LF, the signature must verify just as it does with LF alone.
  for (const auto& line : lines_of(prehashed_)) crlf += line + "\r\n";
  const auto release = verify(crlf);
  EXPECT_TRUE(release.has_value()) << release.error();
}

TEST_F(ReleaseSignature, BindsTheCommentSignedWithTheArtifact) {
  const std::string dirty = kBuild + "-dirty";
  // A legacy signature whose build id ends in -dirty is accepted, and the id is returned with its
  // suffix.
  const auto accepted = verify(signed_with(kWorker + "@" + dirty, true));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->build_id, dirty);

  // Same key and build but another program name, so it is refused.
  const auto bench = verify(signed_with("gpu-morvane-bench@" + kBuild));
  ASSERT_FALSE(bench.has_value());
  EXPECT_EQ(bench.error(), "signature is for gpu-morvane-bench, not gpu-morvane-worker");

  // Build ids compare by their leading timestamp, so an earlier timestamp is a downgrade even when
  // its commit sorts higher.
  const auto older = verify(signed_with(kWorker + "@20261214101459-ffffffffffffffffffffffffffffffffffffffff"));
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error(),
            "downgrade refused: signed gpu-morvane-worker build "
            "20261214101459-ffffffffffffffffffffffffffffffffffffffff is older than " + kBuild);
}

TEST(ReleaseBinding, ChecksTheTrustedComment) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const std::string id = "20261214101500-" + commit;
  struct Case {
    std::string comment;
    std::string current;
    std::string error;  // empty: accepted
  };
  // Accepted: an exact id, -dirty, the same time with another commit, a later time, and an older
  // build when the current id has no usable 14-character timestamp. Refused: uppercase hex, 13 or
  // 15 digits, a missing dash, a doubled -dirty, an extra "@", a shortened commit, no "@" at all,
  // an empty comment, and a name with different letter case.
  const Case cases[] = {
      {kWorker + "@" + id, id, ""},
      {kWorker + "@" + id + "-dirty", id, ""},
      {kWorker + "@20261214101500-" + std::string(40, 'f'), id, ""},  // same time, other commit
      {kWorker + "@20261214101501-" + commit, id, ""},
      {kWorker + "@20261214101459-" + commit, "", ""},             // empty current: no downgrade
      {kWorker + "@20261214101459-" + commit, "2026121410150", ""},  // shorter than 14
      {kWorker + "@20261214101459-" + commit, "2026121410150\xc3\xa9-x", ""},  // 14 bytes end inside "é"
      {kWorker + "@20261214101459-" + commit, id,
       "downgrade refused: signed gpu-morvane-worker build 20261214101459-" + commit + " is older than " + id},
      {kWorker + "@20261214101500-" + text_upper(commit), id, "binds"},
      {kWorker + "@2026121410150-" + commit, id, "binds"},
      {kWorker + "@202612141015000-" + commit, id, "binds"},
      {kWorker + "@20261214101500" + commit, id, "binds"},
      {kWorker + "@" + id + "-dirty-dirty", id, "binds"},
      {kWorker + "@" + id + "@x", id, "binds"},
      {kWorker + "@" + id.substr(0, 54), id, "binds"},
      {"gpu-morvane-worker " + id, id, "bound"},
      {"", id, "bound"},
      {"GPU-morvane-worker@" + id, id, "signature is for GPU-morvane-worker, not gpu-morvane-worker"},
  };
  for (const Case& c : cases) {
    const auto release = check_release_binding(c.comment, kWorker, c.current);
    if (c.error.empty()) {
      ASSERT_TRUE(release.has_value()) << c.comment << ": " << release.error();
      EXPECT_EQ(release->name, kWorker);
      // The returned build id is everything after "name@".
      EXPECT_EQ(release->build_id, c.comment.substr(kWorker.size() + 1));
      continue;
    }
    ASSERT_FALSE(release.has_value()) << c.comment;
    // Shorthands for the two messages that quote the comment in full.
    if (c.error == "binds") {
      EXPECT_EQ(release.error(), "signature binds no build id (trusted comment \"" + c.comment + "\")");
    } else if (c.error == "bound") {
      EXPECT_EQ(release.error(), "signature is not bound to a release (trusted comment \"" + c.comment + "\")");
    } else {
      EXPECT_EQ(release.error(), c.error);
    }
  }
}

TEST(ReleaseBinding, QuotesTheCommentInRefusals) {
  const auto release = check_release_binding("say \"hi\"\\\t\x01\xff \xc3\xa9", kWorker, "");
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error(),
            "signature is not bound to a release (trusted comment " R"("say \"hi\"\\\t\u{1}\x{ff} )" "\xc3\xa9\")");
}

}  // namespace
}  // namespace mrvn::handover
