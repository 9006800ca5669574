// The TLS server name used to reach a controller host.
#pragma once

#include <string>
#include <string_view>

namespace mrvn::tls {

/// Whether `host` is an IPv4 or IPv6 address literal (no brackets).
bool is_ip_literal(std::string_view host);

/// Whether `host` is a valid DNS name: labels of 1 to 63 letters, digits,
/// "-" or "_", not starting or ending with "-", at most 253 characters
/// (one trailing dot allowed), and not all-numeric in its last label.
bool is_valid_dns_name(std::string_view host);

/// `host` when it is a valid DNS name or an IP address literal, otherwise
/// "localhost". The name is not checked against the server's certificate
/// (the pin decides); it is sent as SNI only when it is a DNS name.
std::string tls_server_name_for_host(std::string_view host);

}  // namespace mrvn::tls
