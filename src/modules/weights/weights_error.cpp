/*
 * Turns each error kind into its display text: some kinds get a fixed leading phrase, and an Io
 * error joins its context and its cause with a colon.
 */
#include "modules/weights/weights_error.hpp"

#include "modules/cache/weights_format.hpp"

namespace mrvn::weights {

std::string WeightsError::to_string() const {
  switch (kind_) {
    case Kind::InvalidManifest:
    case Kind::Snapshot:
    case Kind::Mismatch:
    case Kind::Refused:
      return text_;
    case Kind::Io:
      return text_ + ": " + cause_.to_string();
    case Kind::MarkerEncoding:
      return "serialize manifest verification marker: " + text_;
    case Kind::Cancelled:
      return std::string(cache::kTransferCancelledText);
    case Kind::TaskFailed:
      return "verification task panicked: " + text_;
  }
  // Reached only for a kind value outside the listed ones; it falls back to the bare text.
  return text_;
}

std::string format_weights_error(const WeightsError& error) { return error.to_string(); }

}  // namespace mrvn::weights
