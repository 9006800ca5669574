// The error of a model's arrival: the failure its client reports (text and
// failure kind), and whether it is the operation's cancellation, typed so
// that no client has to recognise a cancellation by its text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "module/worker_module.hpp"

namespace mrvn::arrival {

class ArrivalError {
 public:
  /// A failure reported as `error`.
  ArrivalError(module::ModuleError error) : error_(std::move(error)) {}  // NOLINT: every module error is one

  /// The operation was cancelled; `text` is how the step that noticed it
  /// says so.
  static ArrivalError cancelled(std::string text) {
    ArrivalError out(module::ModuleError::failed(std::move(text)));
    out.cancelled_ = true;
    return out;
  }

  bool is_cancelled() const noexcept { return cancelled_; }
  const module::ModuleError& error() const& noexcept { return error_; }
  module::ModuleError error() && { return std::move(error_); }
  const std::string& text() const noexcept { return error_.text(); }

 private:
  module::ModuleError error_;
  bool cancelled_ = false;
};

template <class T>
using ArrivalResult = std::expected<T, ArrivalError>;

}  // namespace mrvn::arrival
