// The NFS procedures of the origin, each under the 20 s call limit, with the
// reply's status mapped to a result or an "nfs origin ..." text, and the
// composite steps several users share: subdirectory lookup, head read,
// whole-directory listing over READDIRPLUS and the file upload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/session.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::cache::origin::nfs {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, std::string>>;

inline constexpr std::uint32_t kReaddirDircount = 65536;
inline constexpr std::uint32_t kReaddirMaxcount = 524288;
/// Entries of one listing taken at most: a server that keeps paging (new
/// cookies without end) fails instead of filling memory.
inline constexpr std::size_t kMaxListingEntries = 1u << 20;

struct NfsDirEntry {
  std::string name;  // invalid UTF-8 replaced
  std::optional<FileHandle> handle;
  std::uint64_t size = 0;
  FileType kind = FileType::Reg;
};

struct ReaddirPage {
  std::vector<NfsDirEntry> entries;
  std::uint64_t next_cookie = 0;
  std::string verifier;
  bool eof = false;
};

struct LookupResult {
  FileHandle handle;
  std::optional<Attributes> attributes;
};

/// Runs `call` under the 20 s limit: "nfs origin {op}: no answer after 20s",
/// or "nfs origin {op}: {client error}".
template <class T>
Async<T> nfs_origin_call(rt::ClockPtr clock, std::string_view op, CallResult<T> call) {
  const std::string name(op);
  auto timed = co_await rt::with_timeout(std::move(clock), kCallLimit, std::move(call));
  if (!timed) co_return std::unexpected("nfs origin " + name + ": no answer after 20s");
  if (!*timed) co_return std::unexpected("nfs origin " + name + ": " + timed->error());
  co_return std::move(**timed);
}

/// FSINFO of the session's root: (rtmax, wtmax).
Async<std::pair<std::uint32_t, std::uint32_t>> call_nfs_fsinfo(NfsOriginSession& session);
/// Absent on NFS3ERR_NOENT.
Async<std::optional<LookupResult>> call_nfs_lookup(NfsOriginSession& session, FileHandle dir, std::string name);
/// The subdirectory's handle; absent when missing or not a directory.
Async<std::optional<FileHandle>> lookup_nfs_entry(NfsOriginSession& session, FileHandle dir, std::string name);
Async<Attributes> call_nfs_getattr(NfsOriginSession& session, FileHandle object);
/// The link's target bytes.
Async<std::string> call_nfs_readlink(NfsOriginSession& session, FileHandle link);
/// `buffer`: memory for the data, reused when large enough.
Async<ReadReply> call_nfs_read(NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::uint32_t count,
                               std::string buffer = {});
/// One READ at offset 0.
Async<std::string> read_nfs_file_head(NfsOriginSession& session, FileHandle file, std::uint32_t count);
Async<ReaddirPage> call_nfs_readdirplus(NfsOriginSession& session, FileHandle dir, std::uint64_t cookie,
                                       std::string verifier);
/// Every entry but "." and "..", in the server's order.
Async<std::vector<NfsDirEntry>> list_nfs_dir(NfsOriginSession& session, FileHandle dir);
Async<FsstatReply> call_nfs_fsstat(NfsOriginSession& session, FileHandle root, std::string_view op);
Async<FileHandle> call_nfs_create(NfsOriginSession& session, FileHandle dir, std::string name);
Async<WriteReply> call_nfs_write(NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::string data);
/// COMMIT of the whole file; the reply's write verifier.
Async<std::string> call_nfs_commit(NfsOriginSession& session, FileHandle file);
/// Rewrites of one piece after its COMMIT answered another verifier than
/// its WRITE (the server restarted in between) before the write fails.
inline constexpr int kMaxVerifierRewrites = 3;
/// Writes `data` at `offset` in FILE_SYNC WRITEs of at most `write_size`,
/// continuing short writes. A WRITE answered with a lower committed level
/// is followed at once by a COMMIT; when the COMMIT's verifier differs from
/// the WRITE's, that WRITE's bytes may be lost and are written (and
/// committed) again, at most kMaxVerifierRewrites times per piece.
Async<void> write_nfs_data(NfsOriginSession& session, const FileHandle& file, std::uint64_t offset,
                           std::string_view data);
Async<FileHandle> call_nfs_mkdir(NfsOriginSession& session, FileHandle dir, std::string name);
Async<void> call_nfs_symlink(NfsOriginSession& session, FileHandle dir, std::string name, std::string target);
/// NFS3ERR_NOENT counts as success.
Async<void> call_nfs_remove(NfsOriginSession& session, FileHandle dir, std::string name);
/// NFS3ERR_NOENT counts as success.
Async<void> call_nfs_rmdir(NfsOriginSession& session, FileHandle dir, std::string name);
Async<void> call_nfs_rename(NfsOriginSession& session, FileHandle from_dir, std::string from_name, FileHandle to_dir,
                            std::string to_name);
/// CREATE (or reuse) `name` and write `content` from offset 0 with
/// `write_nfs_data`.
Async<void> upload_nfs_file(NfsOriginSession& session, FileHandle dir, std::string name, std::string content);

}  // namespace mrvn::cache::origin::nfs
