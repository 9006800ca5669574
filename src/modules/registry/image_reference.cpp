/*
 * Parses Docker image references into a normalized repository plus a tag or digest, and turns them
 * into the two arguments of a pull.
 */
#include "modules/registry/image_reference.hpp"

namespace mrvn::registry {

std::string normalize_image_repository(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view first = text.substr(0, slash);
  // Only the text before the first "/" is tested, so "localhost:5000/app" stays as given while
  // "user/app" becomes "docker.io/user/app".
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(text);
  if (slash != std::string_view::npos) return "docker.io/" + std::string(text);
  return "docker.io/library/" + std::string(text);
}

ImageReference parse_image_reference(std::string_view text) {
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view name = text.substr(0, at);
    const auto colon = name.rfind(':');
    const auto slash = name.rfind('/');
    if (colon != std::string_view::npos) {
      // With no "/", a colon at position 0 is not taken as a tag. Otherwise only a colon after the
      // last "/" is a tag; a colon before it is a registry port and is kept.
      const bool tag = slash == std::string_view::npos ? colon != 0 : colon > slash;
      if (tag) name = name.substr(0, colon);
    }
    return ImageReference{normalize_image_repository(name), std::string(text.substr(at + 1)), true};
  }
  const auto colon = text.rfind(':');
  const auto slash = text.rfind('/');
  // In "host:5000/app" the last "/" comes after the colon, so the tag is "latest", not "5000/app".
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash >= colon)) {
    return ImageReference{normalize_image_repository(text), "latest", false};
  }
  return ImageReference{normalize_image_repository(text.substr(0, colon)), std::string(text.substr(colon + 1)), false};
}

std::pair<std::string, std::string> split_image_pull_reference(std::string_view text) {
  ImageReference parsed = parse_image_reference(text);
  if (parsed.is_digest) return {parsed.repository + "@" + parsed.reference, std::string()};
  return {std::move(parsed.repository), std::move(parsed.reference)};
}

}  // namespace mrvn::registry
