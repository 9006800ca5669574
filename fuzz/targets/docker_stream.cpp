// The Docker daemon's streamed answers (log frames, back-to-back JSON) cut
// into pieces at arbitrary points, the DOCKER_HOST text, and the names the
// client puts into request paths (image references, container names),
// whose accepted forms never leave their path segment. The first byte
// picks the log mode and the piece size.
#include "docker/docker_endpoint.hpp"
#include "docker/docker_reference.hpp"
#include "docker/stream_decoders.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view whole = fuzz::text_of(data, size);
  (void)docker::parse_docker_host(whole);
  if (!docker::image_reference_problem(whole)) {
    fuzz::require(whole.find_first_of(std::string_view("?#%\\ \0", 6)) == std::string_view::npos,
                  "an accepted image reference holds no query, fragment, escape or blank");
    std::size_t start = 0;
    for (;;) {
      const auto end = whole.find('/', start);
      const std::string_view segment = whole.substr(start, end == std::string_view::npos ? end : end - start);
      fuzz::require(!segment.empty() && segment != "." && segment != "..",
                    "an accepted image reference has no empty, \".\" or \"..\" segment");
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (!docker::object_name_problem(whole)) {
    fuzz::require(whole != "." && whole != ".." && whole.find('/') == std::string_view::npos,
                  "an accepted container name is one path segment");
  }
  if (size == 0) return 0;
  const auto mode = static_cast<docker::detail::LogFrameDecoder::Mode>(data[0] % 3);
  const std::size_t piece = 1 + data[0] / 3;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);

  docker::detail::LogFrameDecoder logs(mode);
  docker::detail::JsonStreamSplitter values;
  std::size_t value_bytes = 0;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    logs.feed(part);
    for (;;) {
      auto frame = logs.next();
      if (!frame || !*frame) break;
    }
    values.feed(part);
    while (auto value = values.next()) {
      value_bytes += value->size();
      (void)json::parse(*value);
    }
  }
  (void)logs.finish();
  fuzz::require(value_bytes <= body.size(), "split values are no longer than the stream");
  return 0;
}
