// Turning libnfs's decoded NFS version 3 replies into the origin's own
// reply types. Nothing here trusts the server: names are copied with their
// lengths bounded, handles longer than 64 bytes are refused.
#pragma once

#include <cstddef>
#include <expected>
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

}  // namespace mrvn::cache::origin::nfs
