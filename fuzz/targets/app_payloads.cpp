// The payloads of the apps module, with the rules the commands apply before
// anything reaches Docker or the disk, and the container body of a launch.
#include "fuzz_support.hpp"
#include "modules/apps/app_launch.hpp"
#include "modules/apps/app_preflight.hpp"
#include "modules/apps/apps_payloads.hpp"

namespace {

// Accepts only ASCII letters, digits, '_', '.' and '-'; every other byte, including any non-ASCII
// one, is rejected.
bool docker_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// What an accepted name or data subdirectory may hold.
void check_accepted(std::string_view name, std::string_view subdir) {
  using namespace mrvn::apps;
  // Leading slashes are dropped before the checks, so an accepted "/" plus prefix plus name is
  // judged on what follows the slashes.
  if (check_app_resource_name(name)) {
    while (name.starts_with('/')) name.remove_prefix(1);
    mrvn::fuzz::require(name.starts_with(kAppNamePrefix) && name.size() > kAppNamePrefix.size(), "prefixed name");
    for (const char c : name) mrvn::fuzz::require(docker_name_char(c), "a name holds only Docker's characters");
  }
  if (check_app_data_subdir(subdir)) {
    mrvn::fuzz::require(subdir.starts_with(kAppDataPrefix), "a data directory lies under apps/");
    mrvn::fuzz::require(subdir.find('\0') == std::string_view::npos, "no NUL");
    // Splits on '/' and checks each step: "apps/a//b" yields an empty step and "apps/a/" an empty
    // last one, so either would fail here if the check had accepted it.
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = subdir.find('/', start);
      const auto part = subdir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      mrvn::fuzz::require(!part.empty() && part != "." && part != "..", "no empty, . or .. step");
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  // The empty argument stands for the side a payload does not carry.
  if (auto pull = json::decode_text<apps::PullPayload>(text)) check_accepted("", pull->image);
  if (auto purge = json::decode_text<apps::PurgePayload>(text)) check_accepted("", purge->dataSubdir);
  if (auto network = json::decode_text<apps::NetworkPayload>(text)) check_accepted(network->network, "");
  if (auto preflight = json::decode_text<apps::PreflightPayload>(text)) {
    check_accepted("", preflight->dataSubdir);
    // Only addresses the parser accepts are checked, and each must carry a non-empty host.
    if (auto address = apps::parse_proxy_address(preflight->proxyBaseUrl)) {
      fuzz::require(!address->host.empty(), "a proxy host");
    }
    // The result is ignored; any kernel version text must parse or fail without crashing.
    if (preflight->kernelIncompatibleFrom) (void)apps::parse_kernel_version(*preflight->kernelIncompatibleFrom);
  }
  (void)apps::parse_mem_available(text);
  (void)apps::parse_kernel_version(text);
  auto launch = json::decode_text<apps::AppLaunchPayload>(text);
  // Input that does not decode as a launch payload ends the run here.
  if (!launch) return 0;
  check_accepted(launch->name, launch->dataSubdir);
  if (launch->network) check_accepted(*launch->network, "");
  // The data path is fixed, so the body depends only on the payload. The body is later dumped with
  // the replace handler, so invalid UTF-8 from the input is replaced rather than thrown.
  const json::Value body = apps::build_app_container_body(*launch, "/data/apps/x");
  fuzz::require(body["Image"] == launch->image, "the image is sent unchanged");
  fuzz::require(body["Env"].size() == launch->env.size(), "one Env entry per variable");
  // Exactly one bind, whatever the payload holds.
  fuzz::require(body["HostConfig"]["Binds"].size() == 1, "one bind");
  fuzz::require(!body["HostConfig"].contains("Privileged") && !body["HostConfig"].contains("DeviceRequests"),
                "no privileges or devices");
  (void)body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return 0;
}
