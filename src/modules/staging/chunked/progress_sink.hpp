// What a download reports about one file and asks of its operation,
// without knowing the operation's activity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "modules/staging/operation.hpp"

namespace mrvn::staging {

/// Answer of `begin_transfer`: no operation (monostate), admitted (the
/// guard), or refused (nullopt inside).
struct TransferAdmission {
  enum class Kind : std::uint8_t { NoOperation, Admitted, Refused };
  Kind kind = Kind::NoOperation;
  std::optional<StageOperation::TransferGuard> guard;
};

class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  /// After each chunk written.
  virtual void record_transferred_bytes(std::uint64_t bytes) = 0;
  /// Bytes kept from an earlier attempt (0 after discarding a partial file).
  virtual void record_resumed_bytes(std::uint64_t bytes) = 0;
  /// Once, when the download ends before its own hashing covered the file.
  virtual void begin_verifying() = 0;
  /// After each chunk the download's hasher read back.
  virtual void mark_verifying() = 0;
  virtual bool is_cancelled() const = 0;
  /// Before each hashing pass; a refusal ends the download as cancelled.
  virtual TransferAdmission begin_transfer() = 0;
};

using TransferProgressSinkPtr = std::shared_ptr<TransferProgressSink>;

/// A sink that records nothing and is never cancelled.
class NullProgressSink final : public TransferProgressSink {
 public:
  void record_transferred_bytes(std::uint64_t) override {}
  void record_resumed_bytes(std::uint64_t) override {}
  void begin_verifying() override {}
  void mark_verifying() override {}
  bool is_cancelled() const override { return false; }
  TransferAdmission begin_transfer() override { return {}; }
};

}  // namespace mrvn::staging
