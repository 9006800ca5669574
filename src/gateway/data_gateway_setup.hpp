// What the data gateway needs before a session registers: its switch, its
// private key and certificate request, and the ports it and the model
// transfer listener take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::gateway {

inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::uint16_t kDefaultDataGatewayPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

/// MRVN_DATA_GATEWAY equal to "off" ignoring ASCII case (not trimmed).
bool data_gateway_disabled();

/// The text of "data_gateway_key.pem" in `identity_dir` (untrimmed); none
/// when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir);

/// MRVN_MODEL_TRANSFER_PORT; 8301 when unset, unparsable or 0.
std::uint16_t read_model_transfer_port();

/// The CSR for the data gateway's certificate, made from the key in
/// `identity_dir`, which is created (RSA 2048, PKCS#8 PEM, mode 0600) when
/// it cannot be read. None when the gateway is disabled or a step fails
/// (logged: "data-gateway keygen failed", "data-gateway key persist
/// failed", "data-gateway CSR build failed").
std::optional<std::string> prepare_data_gateway_csr(const std::filesystem::path& identity_dir);

}  // namespace mrvn::gateway
