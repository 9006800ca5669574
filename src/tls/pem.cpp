#include "tls/pem.hpp"

#include <string>

namespace mrvn::tls {
namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (const std::size_t n = white_space_length(s)) {
      s.remove_prefix(n);
    } else {
      out.push_back(s.front());
      s.remove_prefix(1);
    }
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Der> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Der out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding == 2) {
      if ((n & 0xFFFF) != 0) return std::nullopt;  // unused bits set
    } else {
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      if (padding == 1) {
        if ((n & 0xFF) != 0) return std::nullopt;
      } else {
        out.push_back(static_cast<std::uint8_t>(n));
      }
    }
  }
  return out;
}

std::vector<Der> read_pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<Der> blocks;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = text.find(begin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t body = b + begin.size();
    const std::size_t e = text.find(end, body);
    if (e == std::string_view::npos) break;
    if (auto der = decode_base64_strict(without_white_space(text.substr(body, e - body)))) {
      blocks.push_back(std::move(*der));
    }
    pos = e + end.size();
  }
  return blocks;
}

CertificateChain read_pem_certificate_chain(std::string_view text) { return read_pem_blocks(text, "CERTIFICATE"); }

std::optional<Pkcs8Key> read_pem_private_key(std::string_view text) {
  auto blocks = read_pem_blocks(text, "PRIVATE KEY");
  if (blocks.empty()) return std::nullopt;
  return Pkcs8Key{std::move(blocks.front())};
}

}  // namespace mrvn::tls
