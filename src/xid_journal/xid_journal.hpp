// The persisted journal of GPU Xid errors and its listener thread.
#pragma once

#include <filesystem>

namespace mrvn::xid_journal {

/// Loads the journal kept for the current boot beside the manifest and
/// starts the listener thread. Never fails the start-up.
void start_xid_journal(const std::filesystem::path& manifest_path);

}  // namespace mrvn::xid_journal
