// The per-file source plan of staging and launch commands, and what the
// fetch derives from it.
#include "fuzz_support.hpp"
#include "modules/staging/peer/fetch.hpp"
#include "modules/staging/source_plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  // Only inputs that decode as a source plan reach the checks.
  auto plan = json::decode_text<staging::ModelSourcePlan>(fuzz::text_of(data, size));
  if (!plan) return 0;
  for (const auto& file : plan->files) {
    // For each path the staging check accepts, the path is split at every '/' and each segment
    // must be non-empty and neither "." nor ".."; "a//b", for example, gives an empty middle
    // segment and fails.
    if (staging::is_plain_relative_path(file.relPath)) {
      // A path the fetch writes to never leaves the snapshot.
      fuzz::require(file.relPath.front() != '/', "a plain relative path is relative");
      std::size_t start = 0;
      for (;;) {
        const std::size_t slash = file.relPath.find('/', start);
        // When no slash follows, the rest of the path is the last segment.
        const std::string segment = file.relPath.substr(start, slash == std::string::npos ? slash : slash - start);
        fuzz::require(segment != ".." && segment != "." && !segment.empty(), "no parent or empty segment");
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    // Whatever the path, the part of the peer URL after the base may hold only ASCII letters,
    // digits, '/' and '%' escapes.
    const std::string url = staging::build_peer_file_url("http://peer/base/", file.relPath);
    const std::string_view path = std::string_view(url).substr(std::string_view("http://peer/base/").size());
    for (const char c : path) {
      const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' ||
                         c == '%';
      fuzz::require(plain, "the encoded path holds only letters, digits, slashes and escapes");
    }
  }
  return 0;
}
