// WeightsError: the error of all weights work (manifests, snapshot walks,
// hashing, verification markers).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"

namespace mrvn::weights {

// The constructor is private, so a value can only be built through the static factories, which
// pair each kind with its text. Only io sets the cause; every other kind keeps a
// default-constructed IoError.
class WeightsError {
 public:
  enum class Kind {
    InvalidManifest,
    Snapshot,
    Mismatch,
    Io,
    MarkerEncoding,
    Refused,
    Cancelled,
    TaskFailed,
  };

  static WeightsError invalid_manifest(std::string text) { return {Kind::InvalidManifest, std::move(text)}; }
  static WeightsError snapshot(std::string text) { return {Kind::Snapshot, std::move(text)}; }
  static WeightsError mismatch(std::string text) { return {Kind::Mismatch, std::move(text)}; }
  // The context goes in the text and the cause is kept apart, so to_string can give the context,
  // then a colon, then the cause's own text.
  static WeightsError io(std::string context, IoError cause) {
    WeightsError e{Kind::Io, std::move(context)};
    e.cause_ = std::move(cause);
    return e;
  }
  static WeightsError marker_encoding(std::string cause) { return {Kind::MarkerEncoding, std::move(cause)}; }
  static WeightsError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  // Carries no text: its display is the shared cache::kTransferCancelledText.
  static WeightsError cancelled() { return {Kind::Cancelled, {}}; }
  static WeightsError task_failed(std::string cause) { return {Kind::TaskFailed, std::move(cause)}; }

  Kind kind() const { return kind_; }
  /// The carried text (the context for Io).
  const std::string& detail() const { return text_; }
  const IoError& io_cause() const { return cause_; }
  std::string to_string() const;

 private:
  WeightsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  IoError cause_;
};

/// The display texts of the variants.
std::string format_weights_error(const WeightsError& error);

template <class T>
using WeightsResult = std::expected<T, WeightsError>;

}  // namespace mrvn::weights
