/*
 * Checks an import request against the preflight it echoes, without reading any file. Each
 * validator returns an empty success or a BadPayload refusal carrying its text.
 * validate_import_request runs them in a fixed order and returns the first refusal. Later checks
 * rely on earlier ones: unit checks assume the repository plan already passed its count and total
 * checks.
 */
#include "modules/model_import/validate/import_request.hpp"

#include <unordered_map>
#include <unordered_set>

#include "lib/hex.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::model_import {
namespace {

// Sizes must stay strictly below kSafeIntegerLimit; this value is the largest one accepted for a
// repository or a unit.
constexpr std::uint64_t kLargestSize = kSafeIntegerLimit - 1;

// Every refusal in this file goes through here, so all of them are BadPayload errors.
std::unexpected<module::ModuleError> refuse(std::string text) {
  return std::unexpected(module::ModuleError::bad_payload(std::move(text)));
}

// A revision is 40 or 64 characters, each with a hex digit value. A 39-character or 41-character
// string is refused whatever its content.
bool is_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::ranges::all_of(text, [](char c) { return text::hex_digit_value(c) >= 0; });
}

// Only Link and Move have their own titles. Copy, and any value outside the enum, fall through to
// "Copy".
std::string_view mode_title(ImportMode mode) {
  switch (mode) {
    case ImportMode::Link:
      return "Link";
    case ImportMode::Move:
      return "Move";
    case ImportMode::Copy:
      break;
  }
  return "Copy";
}

}  // namespace

RequestCheck validate_operation_id(std::string_view operation_id) {
  // The byte length is checked before trimming, so 129 bytes are refused even if mostly spaces. An
  // empty or all-whitespace id trims to empty and is refused as well.
  if (operation_id.size() > kMaxOperationIdBytes || text::trim_unicode(operation_id).empty()) {
    return refuse("operationId must contain 1 to 128 characters");
  }
  return {};
}

RequestCheck validate_path_matches_preflight(std::string_view path, const ProbeModelFolderResponse& expected) {
  if (path != expected.canonicalPath) return refuse("path must equal the canonical path returned by the preflight");
  return {};
}

RequestCheck validate_expected_repositories(const ProbeModelFolderResponse& expected) {
  // A raw-weights plan lists no repositories, yet repoCount must still be 1. It must also have
  // exactly one raw-weights unit whose size equals totalBytes.
  if (expected.kind == ModelFolderKind::RawWeights) {
    const bool ok = expected.repoCount == 1 && expected.repositories.empty() && expected.units.size() == 1 &&
                    expected.units[0].kind == ImportUnitKind::RawWeights &&
                    expected.units[0].size_bytes == expected.totalBytes;
    if (!ok) return refuse("raw weights require one anonymous expected repository");
    return {};
  }
  const auto inconsistent = [] { return refuse("expected Hugging Face repository plan is inconsistent"); };
  // The repository list must be non-empty and its length must equal repoCount.
  if (expected.repositories.empty() || expected.repositories.size() != expected.repoCount) return inconsistent();
  std::uint64_t sum = 0;
  for (const auto& repo : expected.repositories) {
    // The sum is checked for overflow so that wrapped sizes cannot add up to a matching total. For
    // example, repositories of 3 and 5 bytes pass only if totalBytes is 8.
    if (__builtin_add_overflow(sum, repo.sizeBytes, &sum)) return inconsistent();
  }
  if (sum != expected.totalBytes) return inconsistent();
  for (const auto& repo : expected.repositories) {
    const bool ok = !text::trim_unicode(repo.hfRepo).empty() && is_revision(repo.revision) &&
                    repo.sizeBytes <= kLargestSize && !repo.unitIds.empty() &&
                    (repo.sourceRelativePath == "." ||
                     cache::validate_canonical_relative_path(repo.sourceRelativePath, "repository source path"));
    if (!ok) return inconsistent();
  }
  return {};
}

RequestCheck validate_expected_units(const ProbeModelFolderResponse& expected,
                                     const std::vector<std::string>& selected_unit_ids,
                                     std::optional<ImportMode> mode) {
  const auto& units = expected.units;
  if (units.empty() || units.size() > kMaxImportUnits) {
    return refuse("expected import units must contain 1 to 2048 entries");
  }
  // The views point into the units' own id strings, so they stay valid while `expected` lives. A
  // failed emplace means a duplicate id.
  std::unordered_map<std::string_view, std::size_t> unit_index;
  unit_index.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& unit = units[i];
    if (!cache::is_lower_sha256_hex(unit.id) || unit.size_bytes > kLargestSize ||
        !unit_index.emplace(unit.id, i).second) {
      return refuse("expected import unit ids must be unique lowercase sha256 digests");
    }
  }
  std::unordered_set<std::string_view> selected;
  selected.reserve(selected_unit_ids.size());
  for (const auto& id : selected_unit_ids) {
    // An id that is unknown or repeated is refused here. An empty selection passes this loop and
    // is refused just below.
    if (!unit_index.contains(id) || !selected.insert(id).second) {
      return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
    }
  }
  if (selected.empty()) return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");

  if (mode) {
    // Units are checked in preflight order. The first selected unit lacking the mode decides the
    // text: its own reason if it has one, otherwise the generic one.
    for (const auto& unit : units) {
      if (!selected.contains(unit.id)) continue;
      const auto& availability = unit.modes.of(*mode);
      if (availability.available) continue;
      if (availability.reason) return refuse(*availability.reason);
      return refuse("selected import mode " + std::string(mode_title(*mode)) + " is unavailable");
    }
  }
  if (mode == ImportMode::Move) {
    for (const auto& repo : expected.repositories) {
      const bool touched = std::ranges::any_of(repo.unitIds, [&](const auto& id) { return selected.contains(id); });
      // A move must take all of a repository's units or none of them. For a repository with units
      // A and B, selecting only A is refused.
      const bool whole = std::ranges::all_of(repo.unitIds, [&](const auto& id) { return selected.contains(id); });
      if (touched && !whole) return refuse(".move requires every import unit of repository " + repo.hfRepo);
    }
  }
  // Raw-weights plans have no repositories, so the unit-to-repository match below does not apply
  // to them.
  if (expected.kind == ModelFolderKind::RawWeights) return {};

  const auto mismatch = [] { return refuse("expected import units do not match their repositories"); };
  std::unordered_set<std::string_view> listed;
  std::size_t entries = 0;
  for (const auto& repo : expected.repositories) {
    for (const auto& id : repo.unitIds) {
      if (!unit_index.contains(id)) return mismatch();
      listed.insert(id);
      ++entries;
    }
  }
  // The distinct count and the raw count must both equal the unit count, so every unit is listed
  // exactly once. For example, with 3 units where A is listed twice and C is missing, listed is 2
  // and entries is 3, so the plan is refused.
  if (listed.size() != units.size() || entries != units.size()) return mismatch();
  for (const auto& repo : expected.repositories) {
    for (const auto& id : repo.unitIds) {
      const auto& unit = units[unit_index.at(id)];
      // A hub unit must agree with the repository that lists it on both repository id and
      // revision.
      if (unit.kind == ImportUnitKind::RawWeights || unit.hf_repo != repo.hfRepo || unit.revision != repo.revision) {
        return mismatch();
      }
    }
  }
  return {};
}

RequestCheck validate_selected_repository_ids(const ProbeModelFolderResponse& expected,
                                              const std::vector<std::string>& selected_unit_ids) {
  // Only repositories with at least one selected unit are checked; unselected repositories may
  // carry any id.
  const std::unordered_set<std::string_view> selected(selected_unit_ids.begin(), selected_unit_ids.end());
  for (const auto& repo : expected.repositories) {
    const bool chosen = std::ranges::any_of(repo.unitIds, [&](const auto& id) { return selected.contains(id); });
    if (chosen && !cache::is_safe_repo_id(repo.hfRepo)) {
      return refuse("hfRepo " + repo.hfRepo + " is not a safe repository id");
    }
  }
  return {};
}

RequestCheck validate_import_request(const ImportModelFolderPayload& payload) {
  if (auto ok = validate_operation_id(payload.operationId); !ok) return ok;
  if (auto ok = validate_import_path(payload.path); !ok) return ok;
  if (auto ok = validate_path_matches_preflight(payload.path, payload.expected); !ok) return ok;
  if (auto ok = validate_expected_repositories(payload.expected); !ok) return ok;
  if (auto ok = validate_expected_units(payload.expected, payload.selectedUnitIds, payload.mode); !ok) return ok;
  // For hub folders the slug and root digest come from the probed plan, so sending either one is
  // refused.
  if (payload.expected.kind != ModelFolderKind::RawWeights) {
    if (payload.slug || payload.expectedRootSha256) {
      return refuse("Hugging Face imports require their probed repository plan and no slug");
    }
    return validate_selected_repository_ids(payload.expected, payload.selectedUnitIds);
  }
  if (!payload.slug) return refuse("slug is required for raw weights");
  // The slug must be a fixed point of suggest_private_slug: normalizing it again must leave it
  // unchanged.
  if (payload.slug->size() > kMaxSlugChars || suggest_private_slug(*payload.slug) != *payload.slug) {
    return refuse("slug must already be normalized by the private model rule");
  }
  // The root digest is optional for raw weights, but if present it must be lowercase SHA-256 hex.
  if (payload.expectedRootSha256 && !cache::is_lower_sha256_hex(*payload.expectedRootSha256)) {
    return refuse("expectedRootSha256 must be a lowercase sha256 digest");
  }
  return {};
}

}  // namespace mrvn::model_import
