#include "handover/release_signature.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "handover/release_download.hpp"
#include "lib/quote.hpp"
#include "tls/pem.hpp"

namespace mrvn::handover {

namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 42;
constexpr std::size_t kSignatureBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;
// The size of the BLAKE2b-512 digest that "ED" signatures sign.
constexpr std::uint64_t kPrehashBytes = 64;

std::unexpected<std::string> invalid_encoding() { return std::unexpected(std::string(kInvalidEncoding)); }
std::unexpected<std::string> unsupported_algorithm() { return std::unexpected(std::string(kUnsupportedAlgorithm)); }

// "Ed" signs the artifact, "ED" its BLAKE2b-512 digest; nullopt: neither.
std::optional<bool> prehashed_algorithm(const std::uint8_t* algorithm) {
  if (algorithm[0] != 'E') return std::nullopt;
  if (algorithm[1] == 'd') return false;
  if (algorithm[1] == 'D') return true;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t length) {
  auto bytes = tls::decode_base64_strict(text);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

// The next line of `rest` without its "\n" or "\r\n"; none when no bytes
// are left.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
  static constexpr std::uint8_t kNothing = 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   message.empty() ? &kNothing : message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Incremental BLAKE2b-512.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  std::optional<std::array<std::uint8_t, 64>> finish() {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
      ERR_clear_error();
      return std::nullopt;
    }
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_build_id(std::string_view id) {
  if (id.ends_with("-dirty")) id.remove_suffix(6);
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view time = id.substr(0, dash);
  const std::string_view commit = id.substr(dash + 1);
  return time.size() == 14 && is_digits(time) && commit.size() == 40 && is_lower_hex(commit);
}

// The build time of `build_id` as compared for downgrades: its first 14
// bytes, or nothing when it is shorter or they end inside a character.
std::string_view build_time_key(std::string_view build_id) {
  if (build_id.size() < 14) return {};
  if (build_id.size() > 14 && (static_cast<unsigned char>(build_id[14]) & 0xC0) == 0x80) return {};
  return build_id.substr(0, 14);
}

// Whether the artifact's signature verifies; the error is a read failure's
// text.
using SignedMessage = std::expected<bool, std::string>;

template <class CheckArtifact>
std::expected<SignedRelease, std::string> verify_with(std::string_view public_key, std::string_view signature,
                                                      std::string_view expected_name,
                                                      std::string_view current_build_id, std::uint64_t artifact_size,
                                                      CheckArtifact&& check_artifact) {
  const auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected("embedded public key invalid: " + key.error());
  const auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected("invalid signature format: " + sig.error());
  // The algorithm bytes are signed by nothing: an "ED" signature of a
  // release turns into a valid "Ed" signature of its 64-byte digest.
  if (!sig->prehashed && artifact_size == kPrehashBytes) {
    return std::unexpected(std::string(kLegacyDigestSizedRefusal));
  }
  const std::string failed = "signature verification failed";
  if (sig->key_id != key->key_id) return std::unexpected(failed);
  // The global signature first: it is cheap, and a forged comment then
  // costs no pass over the artifact.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(key->key, sig->global_signature, global)) return std::unexpected(failed);
  const SignedMessage artifact_ok = check_artifact(*key, *sig);
  if (!artifact_ok) return std::unexpected(artifact_ok.error());
  if (!*artifact_ok) return std::unexpected(failed);
  return check_release_binding(sig->trusted_comment, expected_name, current_build_id);
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  Mapping(int fd, std::size_t size) : size_(size) {
    if (size == 0) return;
    // A file shorter than the size given would fault on the missing pages.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_ = errno;
      return;
    }
    if (static_cast<std::uint64_t>(st.st_size) < size) {
      error_ = EIO;
      return;
    }
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) {
      error_ = errno;
      return;
    }
    data_ = static_cast<const std::uint8_t*>(at);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  int error() const { return error_; }
  std::span<const std::uint8_t> bytes() const { return {data_, data_ == nullptr ? 0 : size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_;
  int error_ = 0;
};

std::string read_error(int err) { return "cannot read the artifact: " + IoError::from_errno(err).to_string(); }

// BLAKE2b-512 of the file's first `size` bytes. A reader thread fills one
// buffer while this thread hashes the other, so the copies out of the page
// cache (or the disk's reads) run beside the hashing instead of before it.
std::expected<std::array<std::uint8_t, 64>, std::string> digest_file(int fd, std::uint64_t size) {
  constexpr std::size_t kPiece = 2u << 20;
  struct Slot {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPiece);
    std::size_t length = 0;
    bool full = false;
  };
  std::array<Slot, 2> slots;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> failure;  // guarded by mutex

  std::jthread reader([&] {
    std::uint64_t done = 0;
    for (std::size_t i = 0; done < size; i ^= 1) {
      Slot& slot = slots[i];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !slot.full; });
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
      std::size_t got = 0;
      std::optional<std::string> error;
      while (got < want && !error) {
        const ssize_t n = ::pread(fd, slot.bytes.data() + got, want - got, static_cast<off_t>(done + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = read_error(errno);
        } else if (n == 0) {
          error = "cannot read the artifact: the file is shorter than downloaded";
        } else {
          got += static_cast<std::size_t>(n);
        }
      }
      {
        std::lock_guard lock(mutex);
        slot.length = got;
        slot.full = true;
        failure = std::move(error);
      }
      changed.notify_all();
      if (failure) return;
      done += want;
    }
  });

  Blake2b512 digest;
  std::uint64_t hashed = 0;
  for (std::size_t i = 0; hashed < size; i ^= 1) {
    Slot& slot = slots[i];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slot.full || failure; });
      if (failure) return std::unexpected(*failure);
    }
    digest.update(std::span(slot.bytes.data(), slot.length));
    hashed += slot.length;
    {
      std::lock_guard lock(mutex);
      slot.full = false;
    }
    changed.notify_all();
  }
  auto out = digest.finish();
  if (!out) return std::unexpected(std::string("cannot read the artifact: BLAKE2b-512 is unavailable"));
  return *out;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const auto bytes = decode_exact(text, kPublicKeyBytes);
  if (!bytes) return invalid_encoding();
  if (!prehashed_algorithm(bytes->data())) return unsupported_algorithm();
  MinisignPublicKey key;
  std::copy_n(bytes->data() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->data() + 10, key.key.size(), key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  std::string_view rest = text;
  const auto untrusted = next_line(rest);
  const auto signature_line = next_line(rest);
  const auto comment_line = next_line(rest);
  const auto global_line = next_line(rest);
  if (!untrusted || !signature_line || !comment_line || !global_line) return invalid_encoding();
  if (rest.find_first_not_of("\r\n") != std::string_view::npos) return invalid_encoding();

  const auto signature = decode_exact(*signature_line, kSignatureBytes);
  if (!signature) return invalid_encoding();
  const auto prehashed = prehashed_algorithm(signature->data());
  if (!prehashed) return unsupported_algorithm();
  if (!comment_line->starts_with(kTrustedCommentPrefix)) return invalid_encoding();
  const auto global = decode_exact(*global_line, kGlobalSignatureBytes);
  if (!global) return invalid_encoding();

  MinisignSignature out;
  out.prehashed = *prehashed;
  std::copy_n(signature->data() + 2, out.key_id.size(), out.key_id.begin());
  std::copy_n(signature->data() + 10, out.signature.size(), out.signature.begin());
  out.trusted_comment = std::string(comment_line->substr(kTrustedCommentPrefix.size()));
  std::copy_n(global->data(), out.global_signature.size(), out.global_signature.begin());
  return out;
}

std::expected<SignedRelease, std::string> check_release_binding(std::string_view trusted_comment,
                                                                std::string_view expected_name,
                                                                std::string_view current_build_id) {
  const std::size_t at = trusted_comment.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected("signature is not bound to a release (trusted comment " + text::quote_text(trusted_comment) +
                           ")");
  }
  SignedRelease release{std::string(trusted_comment.substr(0, at)), std::string(trusted_comment.substr(at + 1))};
  if (!is_build_id(release.build_id)) {
    return std::unexpected("signature binds no build id (trusted comment " + text::quote_text(trusted_comment) + ")");
  }
  if (release.name != expected_name) {
    return std::unexpected("signature is for " + release.name + ", not " + std::string(expected_name));
  }
  if (build_time_key(release.build_id) < build_time_key(current_build_id)) {
    return std::unexpected("downgrade refused: signed " + std::string(expected_name) + " build " + release.build_id +
                           " is older than " + std::string(current_build_id));
  }
  return release;
}

std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                   std::span<const std::uint8_t> artifact,
                                                                   std::string_view signature,
                                                                   std::string_view expected_name,
                                                                   std::string_view current_build_id) {
  return verify_with(public_key, signature, expected_name, current_build_id, artifact.size(),
                     [artifact](const MinisignPublicKey& key, const MinisignSignature& sig) -> SignedMessage {
                       if (!sig.prehashed) return ed25519_verify(key.key, sig.signature, artifact);
                       Blake2b512 digest;
                       digest.update(artifact);
                       const auto out = digest.finish();
                       return out && ed25519_verify(key.key, sig.signature, *out);
                     });
}

std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                   const ArtifactFile& artifact,
                                                                   std::string_view signature,
                                                                   std::string_view expected_name,
                                                                   std::string_view current_build_id) {
  return verify_with(public_key, signature, expected_name, current_build_id, artifact.size,
                     [&artifact](const MinisignPublicKey& key, const MinisignSignature& sig) -> SignedMessage {
                       if (sig.prehashed) {
                         const auto digest = digest_file(artifact.fd.get(), artifact.size);
                         if (!digest) return std::unexpected(digest.error());
                         return ed25519_verify(key.key, sig.signature, *digest);
                       }
                       // Ed25519 takes the signed message in one piece: the file,
                       // mapped rather than copied.
                       const Mapping mapping(artifact.fd.get(), static_cast<std::size_t>(artifact.size));
                       if (mapping.error() != 0) return std::unexpected(read_error(mapping.error()));
                       return ed25519_verify(key.key, sig.signature, mapping.bytes());
                     });
}

}  // namespace mrvn::handover
