// The NFS version 3 procedures the origin code sends, as one seam: the
// libnfs client implements it over a mounted export, and tests put a
// scripted server behind it for replies a real server cannot be made to
// give. A transport carries one call at a time; a call's error text is a
// failure of the client itself (connection, RPC or XDR), never an NFS status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrvn::cache::origin::nfs {

/// Opaque handle bytes as the server returned them.
using FileHandle = std::string;

/// RFC 1813 ftype3.
enum class FileType : std::uint32_t { Reg = 1, Dir = 2, Blk = 3, Chr = 4, Lnk = 5, Sock = 6, Fifo = 7 };

/// RFC 1813 nfsstat3 values the origin code tells apart.
inline constexpr std::uint32_t kNfs3Ok = 0;
inline constexpr std::uint32_t kNfs3ErrNoent = 2;

/// RFC 1813 stable_how.
inline constexpr std::uint32_t kUnstable = 0;
inline constexpr std::uint32_t kDataSync = 1;
inline constexpr std::uint32_t kFileSync = 2;

/// The attributes the origin code reads.
struct Attributes {
  FileType type = FileType::Reg;
  std::uint64_t size = 0;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

struct LookupReply {
  std::uint32_t status = kNfs3Ok;
  FileHandle handle;
  std::optional<Attributes> attributes;
};

struct GetattrReply {
  std::uint32_t status = kNfs3Ok;
  Attributes attributes;
};

struct ReadlinkReply {
  std::uint32_t status = kNfs3Ok;
  std::string target;
};

struct ReadReply {
  std::uint32_t status = kNfs3Ok;
  std::string data;
  bool eof = false;
};

struct RawDirEntry {
  std::string name;  // raw bytes
  std::uint64_t cookie = 0;
  std::optional<Attributes> attributes;
  std::optional<FileHandle> handle;
};

struct ReaddirplusReply {
  std::uint32_t status = kNfs3Ok;
  std::vector<RawDirEntry> entries;
  std::string verifier;  // 8 bytes
  bool eof = false;
};

struct FsinfoReply {
  std::uint32_t status = kNfs3Ok;
  std::uint32_t rtmax = 0;
  std::uint32_t wtmax = 0;
};

struct FsstatReply {
  std::uint32_t status = kNfs3Ok;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;
};

/// CREATE and MKDIR.
struct CreateReply {
  std::uint32_t status = kNfs3Ok;
  std::optional<FileHandle> handle;
};

/// RFC 1813 writeverf3: changes when the server restarts, so unstable
/// data written under one value is not covered by a COMMIT under another.
inline constexpr std::size_t kWriteVerifierBytes = 8;

struct WriteReply {
  std::uint32_t status = kNfs3Ok;
  std::uint32_t count = 0;
  std::uint32_t committed = kFileSync;
  std::string verifier;  // kWriteVerifierBytes
};

struct CommitReply {
  std::uint32_t status = kNfs3Ok;
  std::string verifier;  // kWriteVerifierBytes
};

/// SYMLINK, REMOVE, RMDIR, RENAME.
struct StatusReply {
  std::uint32_t status = kNfs3Ok;
};

template <class T>
using CallResult = boost::asio::awaitable<std::expected<T, std::string>>;

class NfsTransport {
 public:
  virtual ~NfsTransport() = default;
  virtual CallResult<LookupReply> lookup(FileHandle dir, std::string name) = 0;
  virtual CallResult<GetattrReply> getattr(FileHandle object) = 0;
  virtual CallResult<ReadlinkReply> readlink(FileHandle link) = 0;
  virtual CallResult<ReadReply> read(FileHandle file, std::uint64_t offset, std::uint32_t count) = 0;
  /// `read`, its data placed in `buffer` (whose memory is reused when it is
  /// large enough).
  virtual CallResult<ReadReply> read_into(FileHandle file, std::uint64_t offset, std::uint32_t count,
                                          std::string buffer) {
    (void)buffer;
    return read(std::move(file), offset, count);
  }
  virtual CallResult<ReaddirplusReply> readdirplus(FileHandle dir, std::uint64_t cookie, std::string verifier,
                                                   std::uint32_t dircount, std::uint32_t maxcount) = 0;
  virtual CallResult<FsinfoReply> fsinfo(FileHandle root) = 0;
  virtual CallResult<FsstatReply> fsstat(FileHandle root) = 0;
  /// UNCHECKED, no attributes set.
  virtual CallResult<CreateReply> create(FileHandle dir, std::string name) = 0;
  virtual CallResult<WriteReply> write(FileHandle file, std::uint64_t offset, std::string data,
                                       std::uint32_t stable) = 0;
  /// The whole file (offset 0, count 0).
  virtual CallResult<CommitReply> commit(FileHandle file) = 0;
  virtual CallResult<CreateReply> mkdir(FileHandle dir, std::string name) = 0;
  virtual CallResult<StatusReply> symlink(FileHandle dir, std::string name, std::string target) = 0;
  virtual CallResult<StatusReply> remove(FileHandle dir, std::string name) = 0;
  virtual CallResult<StatusReply> rmdir(FileHandle dir, std::string name) = 0;
  virtual CallResult<StatusReply> rename(FileHandle from_dir, std::string from_name, FileHandle to_dir,
                                         std::string to_name) = 0;
  /// UMNT of the export; the caller bounds it and ignores the outcome.
  virtual boost::asio::awaitable<void> unmount() = 0;
};

/// RFC 1813 name of a status ("NFS3ERR_ACCES"), or "NFS3ERR_{number}".
std::string nfs_status_name(std::uint32_t status);

}  // namespace mrvn::cache::origin::nfs
