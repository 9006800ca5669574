// The Docker daemon's streamed answers (log frames, back-to-back JSON) cut
// into pieces at arbitrary points, and the DOCKER_HOST text. The first byte
// picks the log mode and the piece size.
#include "docker/docker_endpoint.hpp"
#include "docker/stream_decoders.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  (void)docker::parse_docker_host(fuzz::text_of(data, size));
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
