/*
 * Prepares the data gateway's certificate request. An environment switch can turn it off;
 * otherwise an existing key in the identity directory is reused, or a new RSA key is generated,
 * written there and then used. Every failure is logged and returns no request instead of an error.
 */
#include "gateway/data_gateway_setup.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <system_error>
#include <utility>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/worker_error.hpp"
#include "tls/csr.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"

namespace mrvn::gateway {

namespace {

// The log target of the session that prepares the gateway.
constexpr std::string_view kTarget = "gpu_morvane_worker::connection";
constexpr int kDataGatewayKeyBits = 2048;

WorkerResult<std::string> generate_data_gateway_key_pem() {
  // Clears the OpenSSL error queue first so that the text the fail lambda takes covers only this
  // function's calls.
  tls::clear_openssl_errors();
  const auto fail = [] {
    return std::unexpected(WorkerError::cert_key_generation("data-gateway keypair: " + tls::take_openssl_errors()));
  };
  tls::EvpPkeyPtr key(EVP_RSA_gen(kDataGatewayKeyBits));
  if (!key) return fail();
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase callback, so the PKCS#8 key is written unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail();
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before bio frees it at scope end.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return fail();
  return std::string(data, static_cast<std::size_t>(size));
}

WorkerResult<void> persist_data_gateway_key(const std::filesystem::path& identity_dir, std::string_view pem) {
  // An empty identity_dir skips directory creation, and the key path becomes the bare file name
  // relative to the working directory.
  if (!identity_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(identity_dir, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  }
  return files::write_private_file_atomically(identity_dir / kDataGatewayKeyFile, pem);
}

std::optional<std::string> csr_from_key(std::string_view key_pem) {
  auto csr = tls::build_csr_from_key_pem(key_pem);
  if (!csr) {
    log::error(kTarget, "data-gateway CSR build failed", {{"error", csr.error()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

}  // namespace

bool data_gateway_disabled() {
  const auto value = env::read_env_nonempty("MRVN_DATA_GATEWAY");
  return value && text::equals_ignore_ascii_case(*value, "off");
}

std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir) {
  auto content = files::read_file(identity_dir / kDataGatewayKeyFile);
  if (!content || !text::is_valid_utf8(*content) || text::trim_unicode(*content).empty()) return std::nullopt;
  return std::move(*content);
}

std::uint16_t read_model_transfer_port() {
  const std::uint16_t port = env::read_env_u16("MRVN_MODEL_TRANSFER_PORT", 0);
  return port != 0 ? port : kDefaultModelTransferPort;
}

std::optional<std::string> prepare_data_gateway_csr(const std::filesystem::path& identity_dir) {
  if (data_gateway_disabled()) return std::nullopt;
  // An existing readable key is always reused. If its CSR fails, no new key is generated and none
  // is returned.
  if (const auto key = read_data_gateway_key(identity_dir)) return csr_from_key(*key);

  auto pem = generate_data_gateway_key_pem();
  if (!pem) {
    log::error(kTarget, "data-gateway keygen failed", {{"error", pem.error()}});
    return std::nullopt;
  }
  // The key is persisted before the CSR is built, so a failed write gives no CSR even though a key
  // exists in memory.
  if (auto written = persist_data_gateway_key(identity_dir, *pem); !written) {
    log::error(kTarget, "data-gateway key persist failed", {{"error", written.error()}});
    return std::nullopt;
  }
  return csr_from_key(*pem);
}

}  // namespace mrvn::gateway
