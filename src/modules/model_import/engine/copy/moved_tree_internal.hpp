// What the parts of the moved tree (take-over, record, settlement,
// give-back) share; not for callers outside them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/import_result.hpp"

namespace mrvn::model_import::moved_internal {

inline constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";
inline constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

inline ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

inline std::int64_t nanos_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline bool same_inode(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

/// The mode an entry has once taken over: no write access for group and
/// others, and for a file that changes hands no set-id bits (the owner's
/// would become the worker's).
mode_t taken_mode(const MovedEntry& entry, uid_t self);

/// A test hook watches the move's steps.
bool move_steps_watched();

/// Writes `record` (tagged for its place when the worker has a key) whole
/// and flushed before its name: a kill or a power loss leaves the former
/// record or this one.
ImportResult<void> write_moved_source(const std::filesystem::path& staging, MovedSource& record);

}  // namespace mrvn::model_import::moved_internal
