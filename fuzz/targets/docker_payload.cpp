// The payloads of the docker module's commands, with the checks the
// handlers apply before anything reaches the daemon.
#include "fuzz_support.hpp"
#include "modules/docker/container_commands.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/docker/docker_payloads.hpp"

namespace {

// Runs the decoder for T on the text and drops the result, so the only property checked for these
// payloads is that decoding never crashes.
template <class T>
void decode(std::string_view text) {
  (void)mrvn::json::decode_text<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn::docker;
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  decode<ContainerRefPayload>(text);
  decode<StopPayload>(text);
  decode<RemovePayload>(text);
  decode<LogsPayload>(text);
  decode<WaitExitPayload>(text);
  decode<LogStreamStartPayload>(text);
  decode<LogStreamStopPayload>(text);
  decode<HealthCheckPayload>(text);
  decode<HttpForwardPayload>(text);
  (void)parse_allowed_forward_hosts(text);
  // Only a text that decodes as a launch payload goes on to the GPU, port and create-body checks.
  auto launch = mrvn::json::decode_text<LaunchPayload>(text);
  if (!launch) return 0;
  auto gpus = launch_gpu_indices(*launch);
  auto ports = launch_host_ports(*launch);
  if (gpus) {
    // When the GPU ids are accepted, their count must equal the number of ids given, or zero when
    // the payload has no gpuIds.
    mrvn::fuzz::require(gpus->size() == (launch->gpuIds ? launch->gpuIds->size() : 0), "every GPU id is kept");
  }
  // The create body is built from the host ports, so a refused port list ends the run here.
  if (!ports) return 0;
  const mrvn::json::Value body = launch_create_body(*launch, *ports);
  mrvn::fuzz::require(body["Image"] == launch->image, "the image is sent unchanged");
  // A body without Cmd passes; when Cmd is present, every word in it must be a non-empty string.
  if (body.contains("Cmd")) {
    for (const auto& word : body["Cmd"]) mrvn::fuzz::require(!word.get<std::string>().empty(), "no empty word");
  }
  (void)body.dump(-1, ' ', false, mrvn::json::Value::error_handler_t::replace);
  return 0;
}
