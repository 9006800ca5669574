// The manifest as a JSON value, the controller's patch of it, and the
// summary that status replies carry.
#pragma once

#include <expected>
#include <string>

#include "json/value.hpp"
#include "modules/manifest/manifest.hpp"

namespace mrvn::manifest {

/// The manifest as a JSON object by the writing rules: all 19 members in
/// declaration order, absent optional members as null, maps by ascending
/// name, the shared origin with `kind` first, non-finite numbers as null.
json::Value manifest_to_value(const Manifest& manifest);

/// Changes `manifest` by a JSON patch object: each patch member replaces
/// the manifest's member, except that an object given for a member that
/// holds an object is merged one level down (a null member removes that
/// name). The result is read back by the reading rules, validated and its
/// places checked (`check_manifest_places`). On
/// error `manifest` is unchanged and the text is one of "patch must be a
/// JSON object", "secretsRef cannot be modified via patch", the reader's
/// message (no position), a validation text or the places' refusal.
[[nodiscard]] std::expected<void, std::string> apply_manifest_patch(Manifest& manifest, const json::Value& patch);

/// The 14-member view of a manifest for status replies: no environment,
/// restart policy, shared origin, eviction, and secret references only by
/// name (`secretKeys`).
json::Value summarize_manifest(const Manifest& manifest);

}  // namespace mrvn::manifest
