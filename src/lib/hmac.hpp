// Keyed hashes and their comparison.
#pragma once

#include <string>
#include <string_view>

namespace mrvn {

/// HMAC-SHA256 of `data` under `key`: the 32 raw bytes, or empty when the
/// MAC is unavailable.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

/// True when `a` and `b` are equal; for equal lengths, every byte is looked
/// at before deciding.
[[nodiscard]] bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace mrvn
