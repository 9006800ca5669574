// Panics: an exception that escapes a task or a thread is our equivalent of
// a panic. It is recorded as an error report (tag "unhandled", name
// "panic") and logged; the process goes on.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mrvn {

/// An exception that knows where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

/// Throws a Panic carrying the caller's location.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

/// Reports an exception that escaped a task or thread: records the error
/// report and logs ERROR "task panicked" with `message` and `location`.
/// `context` names what was running (a task name), may be empty. Never
/// throws; safe from any thread.
void report_panic(std::exception_ptr error, std::string_view context = {}) noexcept;

/// Message and location text ("file:line", empty when unknown) of a panic.
struct PanicInfo {
  std::string message;
  std::string location;
};
PanicInfo describe_panic(std::exception_ptr error) noexcept;

/// Makes exceptions that escape threads (std::terminate) report themselves
/// before the previous terminate handler runs. Once per process.
void install_panic_reporting();

}  // namespace mrvn
