// Text of OpenSSL failures: the one place that reads OpenSSL's error queue.
#pragma once

#include <string>

namespace mrvn::tls {

/// Takes every error queued on this thread and gives their texts joined by
/// "; " (earliest first); `fallback` when the queue is empty.
std::string take_openssl_errors(const std::string& fallback = "unknown TLS library error");

/// Empties this thread's error queue.
void clear_openssl_errors();

}  // namespace mrvn::tls
