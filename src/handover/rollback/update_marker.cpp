/*
 * Reads, checks and durably writes the JSON update marker. Decoding is a capped read of a regular
 * file followed by a strict parse. Duplicate keys, missing required keys, wrong types and integers
 * outside int64 all give no marker rather than an error, so callers treat a bad file like an
 * absent one. Encoding writes every key except an unset crash_loop_reason. Writing replaces the
 * file through a flushed temporary renamed over it, so a reader sees either the old text or the
 * new.
 */
#include "handover/rollback/update_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::handover {

namespace fs = std::filesystem;

namespace {

// A marker file larger than this is not read, and decode treats it as missing.
constexpr std::size_t kMarkerReadCap = 64 * 1024;

// JSON integers may be held as unsigned, so a value above the int64 maximum (for example 2^63)
// gives none instead of wrapping to a negative; floats and other types also give none.
std::optional<std::int64_t> signed_integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

fs::path update_marker_path(const fs::path& state_dir) { return state_dir / kUpdateMarkerName; }

std::optional<UpdateMarker> parse_update_marker(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return std::nullopt;
  const json::Value& root = document->root();
  if (!root.is_object()) return std::nullopt;
  for (const auto& [key, value] : root.items()) {
    (void)value;
    // Only keys of the root object (the empty path) are checked; a key given twice rejects the
    // whole marker rather than letting one of its values win.
    if (document->duplicates().contains({}, key)) return std::nullopt;
  }

  UpdateMarker marker;
  const auto state = root.find("state");
  const auto version = root.find("version");
  const auto updated = root.find("updated_at_ms");
  if (state == root.end() || !state->is_string()) return std::nullopt;
  if (version == root.end() || !version->is_string()) return std::nullopt;
  // updated_at_ms identifies the installation and has no default, so without it there is no
  // marker.
  if (updated == root.end()) return std::nullopt;
  const auto updated_ms = signed_integer(*updated);
  if (!updated_ms) return std::nullopt;
  marker.state = state->get<std::string>();
  marker.version = version->get<std::string>();
  marker.updated_at_ms = *updated_ms;

  if (const auto boots = root.find("boots"); boots != root.end()) {
    if (!boots->is_array()) return std::nullopt;
    for (const auto& boot : *boots) {
      const auto ms = signed_integer(boot);
      // One bad element rejects the marker, so boots are never counted in part.
      if (!ms) return std::nullopt;
      marker.boots.push_back(*ms);
    }
  }
  if (const auto rolled = root.find("rolled_back"); rolled != root.end()) {
    if (!rolled->is_boolean()) return std::nullopt;
    marker.rolled_back = rolled->get<bool>();
  }
  // Null is accepted here because encode writes null for an unset reason; the same holds for
  // crash_loop_reason below.
  if (const auto reason = root.find("rollback_reason"); reason != root.end() && !reason->is_null()) {
    if (!reason->is_string()) return std::nullopt;
    marker.rollback_reason = reason->get<std::string>();
  }
  if (const auto loop = root.find("crash_loop_reason"); loop != root.end() && !loop->is_null()) {
    if (!loop->is_string()) return std::nullopt;
    marker.crash_loop_reason = loop->get<std::string>();
  }
  return marker;
}

IoResult<std::string> encode_update_marker(const UpdateMarker& marker) {
  json::Value object = json::Value::object();
  object["state"] = marker.state;
  object["version"] = marker.version;
  object["updated_at_ms"] = marker.updated_at_ms;
  object["boots"] = json::Value::array();
  for (const std::int64_t boot : marker.boots) object["boots"].push_back(boot);
  object["rolled_back"] = marker.rolled_back;
  // The key is always present, as null when unset, and parse maps that null back to unset.
  object["rollback_reason"] = marker.rollback_reason ? json::Value(*marker.rollback_reason) : json::Value(nullptr);
  if (marker.crash_loop_reason) object["crash_loop_reason"] = *marker.crash_loop_reason;
  auto text = json::write_pretty(object);
  // A failed serialisation, such as a text that is not UTF-8, is reported as InvalidData.
  if (!text) return std::unexpected(IoError::custom(IoKind::InvalidData, text.error().to_string()));
  return std::move(*text);
}

std::optional<UpdateMarker> decode_update_marker(const fs::path& path) {
  auto text = files::read_small_regular_file(path, kMarkerReadCap);
  if (!text) return std::nullopt;
  return parse_update_marker(*text);
}

IoResult<void> write_update_marker(const fs::path& path, const UpdateMarker& marker) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(IoError::custom(IoKind::InvalidInput, "update marker has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  auto text = encode_update_marker(marker);
  if (!text) return std::unexpected(std::move(text.error()));

  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last_os_error());
  const std::string name = path.filename().string();
  // The temporary sits in the marker's own directory, so the rename below stays within one
  // filesystem and replaces the marker in one step.
  auto temporary = files::create_unique_temporary(dir.get(), name, 0600);
  if (!temporary) return std::unexpected(IoError::custom(IoKind::Other, temporary.error().to_string()));

  auto written = [&]() -> IoResult<void> {
    if (auto ok = files::write_all(temporary->fd.get(), *text); !ok) return ok;
    // The data is flushed before the rename, so the marker's name never points at contents that
    // were never written.
    if (auto ok = files::fsync_fd(temporary->fd.get()); !ok) return ok;
    if (::renameat(dir.get(), temporary->name.c_str(), dir.get(), name.c_str()) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    // Flushing the directory makes the rename itself survive a crash.
    return files::fsync_fd(dir.get());
  }();
  if (!written) {
    ::unlinkat(dir.get(), temporary->name.c_str(), 0);
    return written;
  }
  return {};
}

std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Times before the epoch become 0, so start times are never negative.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace mrvn::handover
