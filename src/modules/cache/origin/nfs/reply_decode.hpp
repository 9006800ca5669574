// Turning libnfs's decoded NFS version 3 replies into the origin's own
// reply types. Nothing here trusts the server: names are copied with their
// lengths bounded, handles longer than 64 bytes are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/cache/origin/nfs/transport.hpp"

namespace mrvn::cache::origin::nfs {

/// RFC 1813 caps file handles at 64 bytes.
inline constexpr std::size_t kMaxHandleBytes = 64;
/// Entries of one READDIRPLUS reply taken at most (a reply of 512 KiB
/// cannot honestly hold more).
inline constexpr std::size_t kMaxEntriesPerPage = 65536;

/// The number an enum field of a libnfs reply holds: libnfs stores the
/// server's value as it came, which may lie outside the enum's range.
template <class Enum>
std::uint32_t wire_value(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(std::uint32_t));
  std::uint32_t value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

std::expected<LookupReply, std::string> decode_lookup(const LOOKUP3res& res);
std::expected<GetattrReply, std::string> decode_getattr(const GETATTR3res& res);
std::expected<ReadlinkReply, std::string> decode_readlink(const READLINK3res& res);
/// The data goes into `buffer`, whose memory is reused when large enough.
std::expected<ReadReply, std::string> decode_read(const READ3res& res, std::uint32_t asked, std::string buffer = {});
std::expected<ReaddirplusReply, std::string> decode_readdirplus(const READDIRPLUS3res& res);
std::expected<FsinfoReply, std::string> decode_fsinfo(const FSINFO3res& res);
std::expected<FsstatReply, std::string> decode_fsstat(const FSSTAT3res& res);
std::expected<CreateReply, std::string> decode_create(const CREATE3res& res);
std::expected<CreateReply, std::string> decode_mkdir(const MKDIR3res& res);
std::expected<WriteReply, std::string> decode_write(const WRITE3res& res);
std::expected<CommitReply, std::string> decode_commit(const COMMIT3res& res);
std::expected<FileHandle, std::string> decode_mount(const mountres3& res);

/// The largest reply record taken (a READ of the largest transfer with its
/// header fits many times).
inline constexpr std::size_t kMaxReplyRecordBytes = 4u << 20;

/// The call a reply answers: its program and procedure.
struct RpcCallKind {
  std::uint32_t program = 0;
  std::uint32_t procedure = 0;
};

/// Checks one RPC reply record (the bytes after its record mark) before
/// libnfs decodes it: the header (verifier at most 400 bytes), and for a
/// successful reply to `call` the MOUNT or NFS result's structure, every
/// count and length inside the record, file handles at most 64 bytes.
/// Without `call` (no call of ours has the record's xid) only the header
/// is checked. Returns what is wrong, none when the record is sound.
std::optional<std::string> check_reply_record(std::span<const std::uint8_t> record, std::optional<RpcCallKind> call);

/// The largest GETPORT reply record taken (a sound one, with the largest
/// verifier, is 428 bytes).
inline constexpr std::size_t kMaxGetportReplyBytes = 512;

/// Decodes all the portmapper sent in answer to our GETPORT call `xid`
/// (portmapper version 2) for `program` and `version`: exactly one record,
/// mark included, holding an accepted reply (verifier at most 400 bytes)
/// with one port, and nothing after it. Returns the port; a port of 0
/// (the program is not registered: its text names PROG_UNAVAIL) and refused
/// calls are errors of their own, a fault is "malformed reply: <fault>".
std::expected<std::uint16_t, std::string> decode_getport_reply(std::span<const std::uint8_t> received,
                                                               std::uint32_t xid, std::uint32_t program,
                                                               std::uint32_t version);

}  // namespace mrvn::cache::origin::nfs
