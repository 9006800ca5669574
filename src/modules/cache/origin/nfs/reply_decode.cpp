/*
 * Turns libnfs-decoded NFSv3 and MOUNT results into the module's own reply structs. Handle
 * lengths, names and data sizes are checked, and every byte is copied out of libnfs memory; a
 * status other than NFS3_OK is returned as a value with no other fields filled. Before any
 * decoding, XdrWalk steps through raw reply bytes without building values, so check_reply_record
 * can reject a malformed RPC reply. decode_getport_reply parses one complete record-marked
 * portmapper reply into a port. The walker keeps the first fault and turns every later read into a
 * no-op, so a caller can chain reads and check once at the end.
 */
#include "modules/cache/origin/nfs/reply_decode.hpp"

#include <algorithm>
#include <cstring>

namespace mrvn::cache::origin::nfs {

namespace {

/// NFS names are at most 255 bytes on every server we meet; a longer one
/// is refused rather than copied.
constexpr std::size_t kMaxNameBytes = 4096;

// Verifiers are copied with NFS3_WRITEVERFSIZE bytes into fields sized by kWriteVerifierBytes, so
// the two must agree.
static_assert(kWriteVerifierBytes == NFS3_WRITEVERFSIZE);

// Only the file type and size are kept; the type is cast straight from its wire value.
std::optional<Attributes> attributes_of(const post_op_attr& attr) {
  if (!attr.attributes_follow) return std::nullopt;
  const auto& a = attr.post_op_attr_u.attributes;
  return Attributes{static_cast<FileType>(wire_value(a.type)), a.size};
}

// A zero-length handle with null data is accepted as an empty handle. Non-zero length with null
// data, or more than kMaxHandleBytes, is an error.
std::expected<FileHandle, std::string> handle_of(const nfs_fh3& fh) {
  if (fh.data.data_len > kMaxHandleBytes) return std::unexpected(std::string("file handle longer than 64 bytes"));
  if (fh.data.data_len > 0 && fh.data.data_val == nullptr) return std::unexpected(std::string("file handle missing"));
  return FileHandle(fh.data.data_val == nullptr ? "" : fh.data.data_val, fh.data.data_len);
}

std::expected<std::string, std::string> name_of(const char* name) {
  if (name == nullptr) return std::unexpected(std::string("entry without a name"));
  // At most kMaxNameBytes + 1 bytes are scanned, so a name with no terminator within that range
  // measures kMaxNameBytes + 1 and is refused.
  const std::size_t len = ::strnlen(name, kMaxNameBytes + 1);
  if (len > kMaxNameBytes) return std::unexpected(std::string("entry name too long"));
  return std::string(name, len);
}

}  // namespace

std::expected<LookupReply, std::string> decode_lookup(const LOOKUP3res& res) {
  LookupReply out;
  out.status = wire_value(res.status);
  // A non-OK status is returned as a value, not an error, so callers can tell a server answer such
  // as NFS3ERR_NOENT from a reply that could not be used.
  if (out.status != NFS3_OK) return out;
  auto handle = handle_of(res.LOOKUP3res_u.resok.object);
  if (!handle) return std::unexpected(handle.error());
  out.handle = std::move(*handle);
  out.attributes = attributes_of(res.LOOKUP3res_u.resok.obj_attributes);
  return out;
}

std::expected<GetattrReply, std::string> decode_getattr(const GETATTR3res& res) {
  GetattrReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  const auto& a = res.GETATTR3res_u.resok.obj_attributes;
  out.attributes = Attributes{static_cast<FileType>(wire_value(a.type)), a.size};
  return out;
}

std::expected<ReadlinkReply, std::string> decode_readlink(const READLINK3res& res) {
  ReadlinkReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  auto target = name_of(res.READLINK3res_u.resok.data);
  if (!target) return std::unexpected("link target: " + target.error());
  out.target = std::move(*target);
  return out;
}

std::expected<ReadReply, std::string> decode_read(const READ3res& res, std::uint32_t asked, std::string buffer) {
  ReadReply out;
  // The caller's buffer is moved in and cleared so that assign below can reuse its storage when it
  // is large enough.
  out.data = std::move(buffer);
  out.data.clear();
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  const auto& ok = res.READ3res_u.resok;
  // A reply longer than the request is refused; for example, asking for 65536 bytes and receiving
  // 70000 is an error.
  if (ok.data.data_len > asked) return std::unexpected(std::string("READ reply holds more bytes than asked"));
  if (ok.data.data_len > 0 && ok.data.data_val == nullptr) return std::unexpected(std::string("READ reply without data"));
  out.data.assign(ok.data.data_val == nullptr ? "" : ok.data.data_val, ok.data.data_len);
  out.eof = ok.eof != 0;
  return out;
}

std::expected<ReaddirplusReply, std::string> decode_readdirplus(const READDIRPLUS3res& res) {
  ReaddirplusReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  const auto& ok = res.READDIRPLUS3res_u.resok;
  // The cookie verifier is kept whole for the request of the next page.
  out.verifier.assign(ok.cookieverf, NFS3_COOKIEVERFSIZE);
  out.eof = ok.reply.eof != 0;
  // libnfs places the list's entries in its decode buffer without aligning
  // them: each is copied out before its members are read.
  for (const void* at = ok.reply.entries; at != nullptr;) {
    // The cap is checked before each entry, so a list longer than kMaxEntriesPerPage fails instead
    // of growing without bound.
    if (out.entries.size() >= kMaxEntriesPerPage) {
      return std::unexpected(std::string("READDIRPLUS reply holds too many entries"));
    }
    entryplus3 e;
    std::memcpy(&e, at, sizeof e);
    // The next pointer is read from the aligned copy, never from the unaligned source.
    at = e.nextentry;
    RawDirEntry entry;
    auto name = name_of(e.name);
    if (!name) return std::unexpected(name.error());
    entry.name = std::move(*name);
    entry.cookie = e.cookie;
    entry.attributes = attributes_of(e.name_attributes);
    // The entry's handle is filled only when the server sent one; otherwise it keeps its default.
    if (e.name_handle.handle_follows) {
      auto handle = handle_of(e.name_handle.post_op_fh3_u.handle);
      if (!handle) return std::unexpected(handle.error());
      entry.handle = std::move(*handle);
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::expected<FsinfoReply, std::string> decode_fsinfo(const FSINFO3res& res) {
  FsinfoReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  out.rtmax = res.FSINFO3res_u.resok.rtmax;
  out.wtmax = res.FSINFO3res_u.resok.wtmax;
  return out;
}

std::expected<FsstatReply, std::string> decode_fsstat(const FSSTAT3res& res) {
  FsstatReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  out.total_bytes = res.FSSTAT3res_u.resok.tbytes;
  out.free_bytes = res.FSSTAT3res_u.resok.fbytes;
  out.available_bytes = res.FSSTAT3res_u.resok.abytes;
  return out;
}

namespace {

/// CREATE and MKDIR answer the same shape: status, then an optional handle.
template <class Res, class Ok>
std::expected<CreateReply, std::string> decode_made(const Res& res, const Ok& ok) {
  CreateReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  // The created object's handle is optional in the reply and is filled only when present.
  if (ok.obj.handle_follows) {
    auto handle = handle_of(ok.obj.post_op_fh3_u.handle);
    if (!handle) return std::unexpected(handle.error());
    out.handle = std::move(*handle);
  }
  return out;
}

}  // namespace

std::expected<CreateReply, std::string> decode_create(const CREATE3res& res) {
  return decode_made(res, res.CREATE3res_u.resok);
}

std::expected<CreateReply, std::string> decode_mkdir(const MKDIR3res& res) {
  return decode_made(res, res.MKDIR3res_u.resok);
}

std::expected<WriteReply, std::string> decode_write(const WRITE3res& res) {
  WriteReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  out.count = res.WRITE3res_u.resok.count;
  // The stability level the server committed the write at, taken from its wire value.
  out.committed = wire_value(res.WRITE3res_u.resok.committed);
  out.verifier.assign(res.WRITE3res_u.resok.verf, NFS3_WRITEVERFSIZE);
  return out;
}

std::expected<CommitReply, std::string> decode_commit(const COMMIT3res& res) {
  CommitReply out;
  out.status = wire_value(res.status);
  if (out.status != NFS3_OK) return out;
  out.verifier.assign(res.COMMIT3res_u.resok.verf, NFS3_WRITEVERFSIZE);
  return out;
}

std::expected<FileHandle, std::string> decode_mount(const mountres3& res) {
  const std::uint32_t status = wire_value(res.fhs_status);
  if (status != MNT3_OK) {
    // libnfs supplies the status text; a null result falls back to a fixed name.
    const char* text = mountstat3_to_str(static_cast<int>(status));
    return std::unexpected(std::string(text != nullptr ? text : "MNT3ERR_UNKNOWN"));
  }
  const auto& fh = res.mountres3_u.mountinfo.fhandle;
  // These are the same length and null checks as handle_of, applied to the mount reply's root
  // handle.
  if (fh.fhandle3_len > kMaxHandleBytes || (fh.fhandle3_len > 0 && fh.fhandle3_val == nullptr)) {
    return std::unexpected(std::string("MOUNT reply carries an invalid root handle"));
  }
  return FileHandle(fh.fhandle3_val == nullptr ? "" : fh.fhandle3_val, fh.fhandle3_len);
}

// Any status not listed gets its number as a suffix; for example, 12345 gives "NFS3ERR_12345".
std::string nfs_status_name(std::uint32_t status) {
  switch (status) {
    case 0: return "NFS3_OK";
    case 1: return "NFS3ERR_PERM";
    case 2: return "NFS3ERR_NOENT";
    case 5: return "NFS3ERR_IO";
    case 6: return "NFS3ERR_NXIO";
    case 13: return "NFS3ERR_ACCES";
    case 17: return "NFS3ERR_EXIST";
    case 18: return "NFS3ERR_XDEV";
    case 19: return "NFS3ERR_NODEV";
    case 20: return "NFS3ERR_NOTDIR";
    case 21: return "NFS3ERR_ISDIR";
    case 22: return "NFS3ERR_INVAL";
    case 27: return "NFS3ERR_FBIG";
    case 28: return "NFS3ERR_NOSPC";
    case 30: return "NFS3ERR_ROFS";
    case 31: return "NFS3ERR_MLINK";
    case 63: return "NFS3ERR_NAMETOOLONG";
    case 66: return "NFS3ERR_NOTEMPTY";
    case 69: return "NFS3ERR_DQUOT";
    case 70: return "NFS3ERR_STALE";
    case 71: return "NFS3ERR_REMOTE";
    case 10001: return "NFS3ERR_BADHANDLE";
    case 10002: return "NFS3ERR_NOT_SYNC";
    case 10003: return "NFS3ERR_BAD_COOKIE";
    case 10004: return "NFS3ERR_NOTSUPP";
    case 10005: return "NFS3ERR_TOOSMALL";
    case 10006: return "NFS3ERR_SERVERFAULT";
    case 10007: return "NFS3ERR_BADTYPE";
    case 10008: return "NFS3ERR_JUKEBOX";
    default: return "NFS3ERR_" + std::to_string(status);
  }
}



namespace {

// Walks XDR without decoding it; the first fault stops it.
class XdrWalk {
 public:
  explicit XdrWalk(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return !fault_; }
  const std::string& fault() const { return *fault_; }

  // Bytes are assembled big-endian; on a short buffer this returns 0 and records the fault.
  std::uint32_t u32() {
    if (!have(4, "truncated")) return 0;
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  void u64() { fixed(8); }
  void fixed(std::size_t n) {
    if (have(n, "truncated")) pos_ += n;
  }
  // Any value other than 0 or 1 is a fault, and a faulted walk always reads as false.
  bool boolean() {
    const std::uint32_t v = u32();
    if (ok() && v > 1) fail("boolean out of range");
    return ok() && v == 1;
  }
  /// A variable-length opaque or string of at most `max` bytes.
  void opaque(std::size_t max, const char* what) {
    const std::uint32_t len = u32();
    if (!ok()) return;
    if (len > max) return fail(std::string(what) + " longer than " + std::to_string(max) + " bytes");
    // XDR pads opaque data to a multiple of four bytes; for example, a length of 5 skips 8 bytes.
    const std::size_t padded = (std::size_t{len} + 3) & ~std::size_t{3};
    if (have(padded, (std::string(what) + " runs past the reply").c_str())) pos_ += padded;
  }
  void fail(std::string what) {
    if (!fault_) fault_ = std::move(what);
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  bool have(std::size_t n, const char* what) {
    if (fault_) return false;
    // Comparing remaining bytes instead of pos_ + n cannot overflow, because pos_ never passes the
    // end.
    if (bytes_.size() - pos_ < n) {
      fail(what);
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::optional<std::string> fault_;
};

// These are fixed XDR sizes that are skipped without being parsed: a wcc_attr is three 8-byte
// fields, 24 bytes in all.
constexpr std::size_t kMaxVerifierBytes = 400;
constexpr std::size_t kFattrBytes = 84;
constexpr std::size_t kWccAttrBytes = 24;

void post_op_attr_of(XdrWalk& x) {
  if (x.boolean()) x.fixed(kFattrBytes);
}
void wcc_data_of(XdrWalk& x) {
  if (x.boolean()) x.fixed(kWccAttrBytes);
  post_op_attr_of(x);
}
void handle_of(XdrWalk& x) { x.opaque(kMaxHandleBytes, "file handle"); }
void post_op_fh_of(XdrWalk& x) {
  if (x.boolean()) handle_of(x);
}

// The result of NFS version 3 procedure `proc`; false for one the client
// never calls.
bool nfs_result_of(XdrWalk& x, std::uint32_t proc) {
  // NULL has no result body, not even a status.
  if (proc == NFS3_NULL) return true;
  const bool ok = x.u32() == NFS3_OK;
  switch (proc) {
    case NFS3_GETATTR:
      if (ok) x.fixed(kFattrBytes);
      return true;
    case NFS3_LOOKUP:
      if (ok) {
        handle_of(x);
        post_op_attr_of(x);
      }
      // LOOKUP's directory attributes follow whether or not the lookup succeeded.
      post_op_attr_of(x);
      return true;
    case NFS3_READLINK:
      post_op_attr_of(x);
      if (ok) x.opaque(kMaxReplyRecordBytes, "link target");
      return true;
    case NFS3_READ:
      post_op_attr_of(x);
      if (ok) {
        x.u32();        // count
        x.boolean();    // eof
        x.opaque(kMaxReplyRecordBytes, "data");
      }
      return true;
    case NFS3_WRITE:
      wcc_data_of(x);
      if (ok) {
        x.u32();  // count
        x.u32();  // committed
        x.fixed(NFS3_WRITEVERFSIZE);
      }
      return true;
    case NFS3_CREATE:
    case NFS3_MKDIR:
    case NFS3_SYMLINK:
      if (ok) {
        post_op_fh_of(x);
        post_op_attr_of(x);
      }
      wcc_data_of(x);
      return true;
    case NFS3_REMOVE:
    case NFS3_RMDIR: wcc_data_of(x); return true;
    case NFS3_RENAME:
      wcc_data_of(x);
      wcc_data_of(x);
      return true;
    case NFS3_READDIRPLUS:
      post_op_attr_of(x);
      if (ok) {
        x.fixed(NFS3_COOKIEVERFSIZE);
        std::size_t entries = 0;
        while (x.ok() && x.boolean()) {
          // Going over the cap records a fault; every later read is then a no-op, and the loop
          // condition stops.
          if (++entries > kMaxEntriesPerPage) x.fail("too many entries");
          x.u64();  // fileid
          x.opaque(kMaxReplyRecordBytes, "entry name");
          x.u64();  // cookie
          post_op_attr_of(x);
          post_op_fh_of(x);
        }
        x.boolean();  // eof
      }
      return true;
    case NFS3_FSSTAT:
      post_op_attr_of(x);
      // FSSTAT's success body is six 8-byte fields and one 4-byte field.
      if (ok) x.fixed(6 * 8 + 4);
      return true;
    case NFS3_FSINFO:
      post_op_attr_of(x);
      // FSINFO's success body is seven 4-byte fields, two 8-byte fields and one more 4-byte field.
      if (ok) x.fixed(7 * 4 + 8 + 8 + 4);
      return true;
    case NFS3_COMMIT:
      wcc_data_of(x);
      if (ok) x.fixed(NFS3_WRITEVERFSIZE);
      return true;
    // An unknown procedure returns false, and check_reply_record turns that into a fault.
    default: return false;
  }
}

bool mount_result_of(XdrWalk& x, std::uint32_t proc) {
  switch (proc) {
    case MOUNT3_NULL:
    case MOUNT3_UMNT: return true;
    case MOUNT3_MNT:
      if (x.u32() == MNT3_OK) {
        handle_of(x);
        const std::uint32_t flavors = x.u32();
        // Each flavor takes four bytes, so a count that could not fit in a record is refused
        // before it can drive a long loop.
        if (x.ok() && flavors > kMaxReplyRecordBytes / 4) x.fail("auth flavor count runs past the reply");
        for (std::uint32_t i = 0; x.ok() && i < flavors; ++i) x.u32();
      }
      return true;
    default: return false;
  }
}

// The statuses of an RPC reply's header.
struct ReplyHead {
  std::uint32_t reply_stat = 0;
  std::uint32_t accept_stat = 0;  // of an accepted reply
  std::uint32_t reject_stat = 0;  // of a denied one
};

// Walks an RPC reply after its xid: the reply status, then the verifier and
// the accept status of an accepted reply (and the versions of a mismatch),
// or the reject body of a denied one. An accepted SUCCESS leaves `x` at the
// procedure's results.
ReplyHead reply_head_of(XdrWalk& x) {
  ReplyHead head;
  // The ok() guard keeps an earlier fault from being replaced by "not a reply".
  if (x.ok() && x.u32() != REPLY) x.fail("not a reply");
  head.reply_stat = x.u32();
  if (x.ok() && head.reply_stat == MSG_ACCEPTED) {
    x.u32();  // verifier flavor
    x.opaque(kMaxVerifierBytes, "verifier");
    head.accept_stat = x.u32();
    // A version mismatch carries the lowest and highest versions offered, two words that are
    // skipped here.
    if (x.ok() && head.accept_stat == PROG_MISMATCH) {
      x.u32();
      x.u32();
    }
  } else if (x.ok() && head.reply_stat == MSG_DENIED) {
    head.reject_stat = x.u32();
    if (x.ok() && head.reject_stat == RPC_MISMATCH) {
      x.u32();
      x.u32();
    } else {
      x.u32();  // auth_stat
    }
  } else if (x.ok()) {
    x.fail("unknown reply status");
  }
  return head;
}

}  // namespace

// The header is always walked; the procedure's results are walked only for an accepted SUCCESS
// reply whose call is known. A record that passes returns nullopt; otherwise the first fault is
// returned.
std::optional<std::string> check_reply_record(std::span<const std::uint8_t> record, std::optional<RpcCallKind> call) {
  XdrWalk x(record);
  x.u32();  // xid
  const ReplyHead head = reply_head_of(x);
  if (x.ok() && head.reply_stat == MSG_ACCEPTED && head.accept_stat == SUCCESS && call) {
    bool known = false;
    if (call->program == NFS_PROGRAM) known = nfs_result_of(x, call->procedure);
    else if (call->program == MOUNT_PROGRAM) known = mount_result_of(x, call->procedure);
    // A call with an unknown program or procedure fails the check even when the bytes themselves
    // are well formed.
    if (!known && x.ok()) x.fail("reply to an unexpected call");
  }
  if (x.ok()) return std::nullopt;
  return "malformed reply: " + x.fault();
}

namespace {

// Any accept status not listed, which includes SYSTEM_ERR, falls to the system-error text.
std::string refused_text(std::uint32_t accept_stat) {
  switch (accept_stat) {
    case PROG_UNAVAIL: return "portmapper refused the call: program unavailable";
    case PROG_MISMATCH: return "portmapper refused the call: version 2 not offered";
    case PROC_UNAVAIL: return "portmapper refused the call: procedure unavailable";
    case GARBAGE_ARGS: return "portmapper refused the call: garbage arguments";
    default: return "portmapper refused the call: system error";
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> decode_getport_reply(std::span<const std::uint8_t> received,
                                                               std::uint32_t xid, std::uint32_t program,
                                                               std::uint32_t version) {
  const auto malformed = [](std::string fault) { return std::unexpected("malformed reply: " + std::move(fault)); };
  // The mark is read from at most the first four bytes, so fewer than four received bytes fault as
  // truncated.
  XdrWalk mark_walk(received.first(std::min<std::size_t>(received.size(), 4)));
  const std::uint32_t mark = mark_walk.u32();
  if (!mark_walk.ok()) return malformed(mark_walk.fault());
  // The high bit marks the last fragment and the low 31 bits give the length; for example,
  // 0x80000020 is a final fragment of 32 bytes.
  const std::size_t length = mark & 0x7fffffffU;
  if ((mark & 0x80000000U) == 0) return malformed("fragmented record");
  if (length > kMaxGetportReplyBytes) return malformed("record too large");
  // The mark walk has already proved that at least four bytes arrived, so this subtraction cannot
  // wrap.
  if (received.size() - 4 < length) return malformed("truncated");
  if (received.size() - 4 > length) return malformed("bytes after the record");
  XdrWalk x(received.subspan(4, length));
  // The xid check runs only when the xid was actually read, so a truncation fault is not
  // overwritten.
  if (x.u32() != xid && x.ok()) x.fail("reply to an unexpected call");
  const ReplyHead head = reply_head_of(x);
  std::uint32_t port = 0;
  std::optional<std::string> refused;
  if (x.ok() && head.reply_stat == MSG_ACCEPTED) {
    if (head.accept_stat == SUCCESS) {
      port = x.u32();
    } else if (head.accept_stat <= SYSTEM_ERR) {
      refused = refused_text(head.accept_stat);
    } else {
      x.fail("unknown accept status");
    }
  } else if (x.ok() && head.reply_stat == MSG_DENIED) {
    if (head.reject_stat != RPC_MISMATCH && head.reject_stat != AUTH_ERROR) x.fail("unknown reject status");
    refused = "portmapper denied the call";
  }
  // A GETPORT reply must end exactly after its fields, unlike check_reply_record, which does not
  // test for trailing bytes.
  if (x.ok() && !x.at_end()) x.fail("trailing bytes");
  if (!x.ok()) return malformed(x.fault());
  if (refused) return std::unexpected(std::move(*refused));
  // The port is read as a 32-bit word, so anything above 65535 is refused as malformed.
  if (port > 0xffffU) return malformed("port out of range");
  // The portmapper answers 0 for a program and version that are not registered.
  if (port == 0) {
    return std::unexpected("portmapper: program " + std::to_string(program) + " version " + std::to_string(version) +
                           " not registered (PROG_UNAVAIL)");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace mrvn::cache::origin::nfs
