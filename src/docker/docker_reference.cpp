/*
 * Validates image references and plain object names against Docker's naming rules before they are
 * placed in request paths. image_reference_problem peels a reference from the right: the digest
 * after '@', then a tag after a last ':' that follows the last '/', and finally checks what
 * remains as an optional registry followed by slash-separated path components. object_name_problem
 * checks container, volume and network names against a single character class. The check_
 * functions wrap each problem text in an InvalidArgument error that names the rejected value.
 */
#include "docker/docker_reference.hpp"

#include <algorithm>
#include <vector>

namespace mrvn::docker {

namespace {

// The longest name (without tag and digest) Docker accepts.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTagMax = 128;
constexpr std::size_t kDigestHexMin = 32;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

// Empty parts are kept: "a//b" gives "a", "" and "b", and "" gives one empty part, which
// is_path_component then rejects.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// [a-z0-9]+ joined by ".", "_", "__" or one or more "-".
bool is_path_component(std::string_view s) {
  // Runs of non-alphanumerics are taken whole and must form one allowed separator: "a__b" and
  // "a---b" pass, while "a._b" and "a___b" fail.
  if (s.empty() || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_lower_alnum(s[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && !is_lower_alnum(s[i])) ++i;
    const std::string_view sep = s.substr(start, i - start);
    const bool dashes = std::ranges::all_of(sep, [](char c) { return c == '-'; });
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
  }
  return true;
}

// [a-zA-Z0-9] or [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9].
bool is_domain_component(std::string_view s) {
  if (s.empty() || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
  return std::ranges::all_of(s, [](char c) { return is_alnum(c) || c == '-'; });
}

// host[:port], host a domain name or a bracketed IPv6 address.
bool is_domain(std::string_view s) {
  // The brackets must enclose at least one character, and only hex digits and colons; a port after
  // them is optional.
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!std::ranges::all_of(s.substr(1, close - 1), [](char c) { return is_hex(c) || c == ':'; })) return false;
    s.remove_prefix(close + 1);
  } else {
    const auto colon = s.find(':');
    if (!std::ranges::all_of(split(s.substr(0, colon), '.'), is_domain_component)) return false;
    // s keeps its ':' so that the shared port check below sees it; "registry.local:5000" checks
    // "registry" and "local", then ":5000".
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  // An empty remainder means no port; otherwise it must be ':' followed by at least one digit and
  // nothing else.
  if (s.empty()) return true;
  const std::string_view port = s.substr(1);
  return s.front() == ':' && !port.empty() && std::ranges::all_of(port, is_digit);
}

bool is_tag(std::string_view s) {
  if (s.empty() || s.size() > kTagMax || !is_word(s.front())) return false;
  return std::ranges::all_of(s, [](char c) { return is_word(c) || c == '.' || c == '-'; });
}

// algorithm ":" hex, the algorithm [A-Za-z][A-Za-z0-9]* joined by [-_+.].
bool is_digest(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view algorithm = s.substr(0, colon);
  const std::string_view hex = s.substr(colon + 1);
  if (hex.size() < kDigestHexMin || !std::ranges::all_of(hex, is_hex)) return false;
  bool at_start = true;
  for (const char c : algorithm) {
    if (at_start) {
      if (!is_alpha(c)) return false;
      at_start = false;
    } else if (c == '-' || c == '_' || c == '+' || c == '.') {
      at_start = true;
    } else if (!is_alnum(c)) {
      return false;
    }
  }
  // at_start still being true means a trailing separator, as in "sha256+"; "sha256" followed by
  // ':' and 32 or more hex digits passes.
  return !algorithm.empty() && !at_start;
}

// A first part that is a valid path component is read as a path, so "ubuntu/x" needs no domain,
// while "localhost:5000/x" passes only through the domain branch because ':' is not allowed in
// path components.
bool is_name(std::string_view name) {
  const auto parts = split(name, '/');
  if (std::ranges::all_of(parts, is_path_component)) return true;
  return parts.size() > 1 && is_domain(parts.front()) &&
         std::all_of(parts.begin() + 1, parts.end(), is_path_component);
}

}  // namespace

std::optional<std::string> image_reference_problem(std::string_view reference) {
  if (reference.empty()) return "it is empty";
  std::string_view rest = reference;
  // '@' is split off first because the digest contains a ':' that would otherwise be taken for a
  // tag.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    if (!is_digest(rest.substr(at + 1))) return "its digest is not algorithm:hex";
    rest = rest.substr(0, at);
  }
  const auto colon = rest.rfind(':');
  const auto slash = rest.rfind('/');
  // A ':' before the last '/' belongs to a registry port: "host:5000/app" has no tag, while
  // "host:5000/app:1" has the tag "1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (!is_tag(rest.substr(colon + 1))) return "its tag is not [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}";
    rest = rest.substr(0, colon);
  }
  // The length is checked only after the tag and digest are removed.
  if (rest.size() > kNameMax) return "its name is longer than 255 characters";
  if (!is_name(rest)) {
    return "its name is not [registry[:port]/]path where each path component is lowercase letters and digits "
           "joined by \".\", \"_\", \"__\" or \"-\"";
  }
  return std::nullopt;
}

std::optional<std::string> object_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  // "web-1" and "Web_1.a" pass, while "-web", "_web" and "a/b" fail.
  if (!is_alnum(name.front()) ||
      !std::ranges::all_of(name, [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; })) {
    return "only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed";
  }
  return std::nullopt;
}

DockerResult<void> check_image_reference(std::string_view reference) {
  if (auto problem = image_reference_problem(reference)) {
    return std::unexpected(
        DockerError::invalid_argument("refusing image reference \"" + std::string(reference) + "\": " + *problem));
  }
  return {};
}

DockerResult<void> check_object_name(std::string_view what, std::string_view name) {
  if (auto problem = object_name_problem(name)) {
    return std::unexpected(DockerError::invalid_argument("refusing " + std::string(what) + " name \"" +
                                                         std::string(name) + "\": " + *problem));
  }
  return {};
}

}  // namespace mrvn::docker
