// Lenient reading of the Docker daemon's JSON answers into the client's
// types: a member missing or of another type reads as empty, false or 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docker/docker_error.hpp"
#include "docker/docker_types.hpp"
#include "json/value.hpp"

namespace mrvn::docker::detail {

/// The answer's body as JSON; InvalidResponse when it is not.
DockerResult<json::Value> parse_answer(std::string_view body);

/// The daemon's error text from an error answer's body: its "message", else
/// the body itself (trimmed, cut to 1024 bytes), else the reason phrase,
/// else "HTTP {status}".
std::string error_message(std::string_view body, unsigned status, std::string_view reason);

SystemInfo decode_system_info(json::Value v);
std::vector<ContainerSummary> decode_container_list(json::Value v);
ContainerCreated decode_container_created(json::Value v);
ContainerInspect decode_container_inspect(json::Value v);
WaitResult decode_wait_result(json::Value v);
NetworkInfo decode_network(json::Value v);
VolumeInfo decode_volume(json::Value v);
std::vector<NetworkInfo> decode_network_list(json::Value v);
NetworkCreated decode_network_created(json::Value v);
std::vector<ImageSummary> decode_image_list(json::Value v);
ImageInspect decode_image_inspect(json::Value v);
std::vector<ImageDeleted> decode_image_deleted(json::Value v);
DockerEvent decode_event(json::Value v);
PullProgress decode_pull_progress(json::Value v);

}  // namespace mrvn::docker::detail
