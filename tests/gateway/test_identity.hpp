// A worker identity on disk for the listener tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::gateway::test_support {

/// Writes identity.json, key.pem, cert.pem and ca.pem of `node_id` into
/// `dir`, issued by `worker_ca`.
inline void write_test_identity(const std::filesystem::path& dir, const std::string& node_id,
                                const testing::TestCert& worker_ca) {
  const auto own = testing::issue_cert(worker_ca, {.common_name = node_id, .extended_key_usage = "clientAuth"});
  testing::write_text((dir / "identity.json").string(),
                      R"({"worker_id":")" + node_id +
                          R"(","org_id":"o","role":"worker","not_after":"","spki_pin":"p","controller_url":"wss://127.0.0.1:1/ws/worker"})");
  testing::write_text((dir / "key.pem").string(), own.key_pem());
  testing::write_text((dir / "cert.pem").string(), own.cert_pem());
  testing::write_text((dir / "ca.pem").string(), worker_ca.cert_pem());
}

/// Writes what a data gateway of `node_id` reads from `dir`: the identity
/// (issued by `worker_ca`), a server certificate issued by `cluster_ca`
/// (data_gateway_cert.pem, data_gateway_key.pem) and the data token.
inline void write_test_gateway_identity(const std::filesystem::path& dir, const std::string& node_id,
                                        const testing::TestCert& worker_ca, const testing::TestCert& cluster_ca,
                                        const std::string& data_token) {
  write_test_identity(dir, node_id, worker_ca);
  const auto server = testing::make_server_cert(cluster_ca, "gateway");
  testing::write_text((dir / "data_gateway_key.pem").string(), server.key_pem());
  testing::write_text((dir / "data_gateway_cert.pem").string(), server.cert_pem());
  testing::write_text((dir / "data_token").string(), data_token + "\n");
}

}  // namespace mrvn::gateway::test_support
