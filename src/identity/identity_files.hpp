// File access of the identity area: fixed names are opened without
// following a symbolic link, and several files are replaced as one step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::identity {

/// Reads a whole file as UTF-8 text; a symbolic link in the last component
/// is refused (ELOOP). Invalid UTF-8 is InvalidData "stream did not contain
/// valid UTF-8".
[[nodiscard]] IoResult<std::string> read_text_nofollow(const std::filesystem::path& path);

/// Whether something (a symbolic link included) exists at `path`; false
/// also when that cannot be established.
bool entry_exists(const std::filesystem::path& path);

/// A file of a `FileSet`: its name in the directory, its bytes, and whether
/// it is private (mode 0600 set on the descriptor) or takes the default
/// mode of a new file.
struct StagedFile {
  std::string name;
  std::string_view bytes;
  bool private_mode = true;
};

/// Replaces the files of one directory together: every file is first
/// written to a flushed temporary file ".{name}.{uuid}.tmp" in the
/// directory, then the entry named `remove_first` (if any) is removed and
/// the directory flushed, then the files are renamed into place in the
/// given order and the directory is flushed (that last flush may fail).
/// A failed write removes every temporary file and replaces nothing; a
/// failed rename stops there (earlier renames stay) and removes the
/// remaining temporary files. Errors: Io; CertKeyGeneration when no
/// temporary name can be drawn.
[[nodiscard]] WorkerResult<void> replace_files_together(int dir_fd, const std::vector<StagedFile>& files,
                                                        const std::string& remove_first);

/// Test hook called by `replace_files_together` after each stage: "staged",
/// "removed", "renamed:{name}". nullptr removes it.
using ReplaceStageTestHook = void (*)(std::string_view stage);
void set_replace_stage_hook_for_test(ReplaceStageTestHook hook);

/// Opens a directory for *at() calls (close-on-exec).
[[nodiscard]] IoResult<UniqueFd> open_directory(const std::filesystem::path& dir);

}  // namespace mrvn::identity
