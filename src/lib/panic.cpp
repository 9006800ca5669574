/*
 * Turns exceptions that escape a task or thread into an unhandled error report and an ERROR log
 * event. describe_panic rethrows the exception_ptr to pull out a message and, for a Panic, a
 * "file:line" location. report_panic passes that on to the error report and the log.
 * install_panic_reporting puts on_terminate in front of the previous terminate handler, once per
 * process.
 */
#include "lib/panic.hpp"

#include <cstdio>
#include <mutex>

#include "lib/error_reports.hpp"
#include "lib/log.hpp"

namespace mrvn {
namespace {

// This is set only inside the call_once below; on_terminate calls it after reporting, so a handler
// installed earlier still runs.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  if (auto error = std::current_exception()) report_panic(error, "thread");
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

PanicInfo describe_panic(std::exception_ptr error) noexcept {
  // These defaults stay when the pointer is null or the thrown type matches none of the catches
  // below: the message is "panic" and the location is empty.
  PanicInfo info{"panic", ""};
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.what();
    info.location = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line());
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    info.message = s != nullptr ? s : "panic";
  } catch (...) {
  }
  return info;
}

void report_panic(std::exception_ptr error, std::string_view context) noexcept {
  try {
    PanicInfo info = describe_panic(error);
    std::vector<std::string> frames;
    if (!info.location.empty()) frames.push_back(info.location);
    error_reports::record_error_report(error_reports::Tag::Unhandled, "panic", info.message,
                                       std::move(frames));
    log::error(log::kRootTarget, "task panicked",
               {{"task", context}, {"message", info.message}, {"location", info.location}});
  } catch (...) {
  }
}

void install_panic_reporting() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

}  // namespace mrvn
