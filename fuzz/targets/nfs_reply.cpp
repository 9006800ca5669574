// Replies of an NFS version 3 server (and the MOUNT reply) as the origin
// client decodes them: the record check the connection applies, then (for a
// sound record) libnfs's XDR decoding, then ours. The first byte picks the
// procedure, the rest is the reply body after an accepted RPC header. A
// first byte with its high bit set picks the portmapper's GETPORT reply
// instead: the rest is all the portmapper sent, record mark included.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "modules/cache/origin/nfs/reply_decode.hpp"

namespace {

using namespace mrvn::cache::origin::nfs;

constexpr std::uint32_t kProcedures[11] = {NFS3_LOOKUP, NFS3_READDIRPLUS, NFS3_READ, NFS3_READLINK,
                                           NFS3_GETATTR, NFS3_FSINFO, NFS3_CREATE, NFS3_WRITE,
                                           NFS3_MKDIR, MOUNT3_MNT, NFS3_COMMIT};

template <class Res, class Zdr, class Decode>
void decode_with(ZDR* zdr, Zdr zdr_fn, Decode decode) {
  Res res{};
  if (zdr_fn(zdr, &res)) (void)decode(res);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 0x80) != 0) {
    const auto port = decode_getport_reply(std::span(data + 1, size - 1), 1, MOUNT_PROGRAM, MOUNT_V3);
    if (port && *port == 0) __builtin_trap();
    return 0;
  }
  const unsigned pick = data[0] % 11;
  // xid, REPLY, MSG_ACCEPTED, an empty AUTH_NONE verifier, SUCCESS.
  std::vector<std::uint8_t> record{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  record.insert(record.end(), data + 1, data + size);
  const RpcCallKind call{pick == 9 ? std::uint32_t{MOUNT_PROGRAM} : std::uint32_t{NFS_PROGRAM}, kProcedures[pick]};
  if (check_reply_record(record, call)) return 0;
  // libnfs 4.0 decodes fixed-size opaques (the write and cookie verifiers)
  // without checking the buffer's end; the record check refuses a body cut
  // inside one, so the body is given without slack.
  std::vector<char> body(data + 1, data + size);
  ZDR zdr;
  zdrmem_create(&zdr, body.data(), static_cast<std::uint32_t>(size - 1), ZDR_DECODE);
  switch (pick) {
    case 0: decode_with<LOOKUP3res>(&zdr, zdr_LOOKUP3res, decode_lookup); break;
    case 1: decode_with<READDIRPLUS3res>(&zdr, zdr_READDIRPLUS3res, decode_readdirplus); break;
    case 2:
      decode_with<READ3res>(&zdr, zdr_READ3res, [](const READ3res& r) { return decode_read(r, 1048576); });
      break;
    case 3: decode_with<READLINK3res>(&zdr, zdr_READLINK3res, decode_readlink); break;
    case 4: decode_with<GETATTR3res>(&zdr, zdr_GETATTR3res, decode_getattr); break;
    case 5: decode_with<FSINFO3res>(&zdr, zdr_FSINFO3res, decode_fsinfo); break;
    case 6: decode_with<CREATE3res>(&zdr, zdr_CREATE3res, decode_create); break;
    case 7: decode_with<WRITE3res>(&zdr, zdr_WRITE3res, decode_write); break;
    case 8: decode_with<MKDIR3res>(&zdr, zdr_MKDIR3res, decode_mkdir); break;
    case 10: decode_with<COMMIT3res>(&zdr, zdr_COMMIT3res, decode_commit); break;
    default: decode_with<mountres3>(&zdr, zdr_mountres3, decode_mount); break;
  }
  zdr_destroy(&zdr);
  return 0;
}
