/*
 * Decides which TLS server name to use for a controller host: a valid DNS name or an IP literal is
 * used as given, and anything else becomes "localhost".
 */
#include "tls/server_name.hpp"

#include <arpa/inet.h>

#include <string>

namespace mrvn::tls {

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a NUL-terminated string, and the 16-byte buffer is large enough for either an
  // IPv4 or an IPv6 address.
  const std::string s(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_valid_dns_name(std::string_view host) {
  // A single trailing dot is removed before the 253-character check, so "a.b." passes, while
  // "a..b" fails on its empty middle label.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last_label;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // A numeric last label would make "1.2.3" look like a name.
  for (const char c : last_label) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

std::string tls_server_name_for_host(std::string_view host) {
  if (is_valid_dns_name(host) || is_ip_literal(host)) return std::string(host);
  return "localhost";
}

}  // namespace mrvn::tls
