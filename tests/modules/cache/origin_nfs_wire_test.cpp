// The origin client's real connection (libnfs over TCP) against scripted
// MOUNT and NFS servers on 127.0.0.1 that answer with hostile records:
// each call fails with the record's fault before libnfs decodes it, and
// sound records keep their answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/libnfs_transport.hpp"
#include "modules/cache/origin/nfs/reply_decode.hpp"
#include "modules/cache/origin/nfs/session.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::cache::origin::nfs {
namespace {

namespace asio = boost::asio;

// Encodes `v` as the 4 bytes of an XDR unsigned integer, most significant byte first, so 1 becomes
// the bytes 00 00 00 01.
std::string be32(std::uint32_t v) {
  const std::uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Turns standard base64 text back into bytes. The decoding stops at the first '=' padding
// character.
std::string from_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    // Each character adds 6 bits to the accumulator. After four characters, 24 bits have arrived
    // and 3 bytes have been emitted.
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    held += 6;
    // Once at least 8 bits are held, the top 8 of them form the next byte. The remaining `held`
    // bits stay in `bits` for the next character.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return out;
}

/// REPLY, MSG_ACCEPTED with an AUTH_NONE verifier of `verifier` bytes,
/// SUCCESS, then `body` (the record after its xid).
std::string accepted(const std::string& body, std::uint32_t verifier = 0) {
  // The header is msg_type REPLY (1), reply_stat MSG_ACCEPTED (0), verifier flavor 0 and its
  // length. The verifier body is padded to a multiple of 4: a 5-byte verifier takes 8 bytes and a
  // 401-byte one takes 404. Then comes accept_stat SUCCESS (0).
  return be32(1) + be32(0) + be32(0) + be32(verifier) + std::string((verifier + 3) / 4 * 4, '\0') + be32(0) + body;
}

// A MOUNT reply body with status 0, a 4-byte file handle "root" (no padding needed), and a list of
// one auth flavor. The handle reaches tests as "root: root".
const std::string kMountOk = be32(0) + be32(4) + "root" + be32(1) + be32(1);

/// Serves connections on 127.0.0.1 one after the other: every call record
/// is answered with the record `answer(procedure)` gives (after the call's
/// xid); none closes the connection unanswered. With `wire`, the first call
/// record of each connection (after its mark) is answered with the bytes
/// `wire` gives as they are, and the connection closed.
class ScriptedRpcServer {
 public:
  using Answer = std::function<std::optional<std::string>(std::uint32_t)>;
  using Wire = std::function<std::string(const std::string&)>;
  // The listener is bound to port 0 on loopback, so the kernel picks a free port, which
  // getsockname reads back. The serving thread starts only after `port_` is set.
  explicit ScriptedRpcServer(Answer answer, Wire wire = nullptr) : answer_(std::move(answer)), wire_(std::move(wire)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // A failure is recorded but construction continues. The test then fails through the client's
    // connection error rather than stopping here.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `accept4` and `recv` are unblocked by shutting down both the listener and the live connection.
  // The serving thread can then see `stopping_` and return before the join.
  ~ScriptedRpcServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int c = connection_; c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads exactly `n` bytes from the current connection. It returns false if the peer closes the
  // connection or `recv` fails before all of them arrive.
  bool read_all(void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      const ssize_t got = ::recv(connection_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Connections are served one at a time. A client that reconnects is served by the next loop
  // iteration once the previous connection has been closed.
  void serve() {
    while (!stopping_) {
      connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Fails once the destructor has shut the listener down, which ends the thread.
      if (connection_ < 0) return;
      answer_calls();
      // Clears `connection_` before closing, so the destructor only ever shuts down a descriptor
      // the thread is still serving.
      const int c = connection_.exchange(-1);
      ::close(c);
    }
  }
  void answer_calls() {
    for (;;) {
      std::uint32_t mark = 0;
      if (!read_all(&mark, 4)) return;
      // The record mark's top bit flags the last fragment. The low 31 bits give the record's
      // length.
      std::string call((ntohl(mark) & 0x7fffffffU), '\0');
      // 24 bytes cover xid, message type, RPC version, program, version and procedure. Shorter
      // calls end the connection before any field is read.
      if (call.size() < 24 || !read_all(call.data(), call.size())) return;
      // In wire mode, the raw call (without its mark) is handed over whole. The returned bytes,
      // which may be empty, are sent unframed, and the connection is closed after that single
      // call.
      if (wire_) {
        const std::string bytes = wire_(call);
        (void)::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return;
      }
      std::uint32_t procedure = 0;
      std::memcpy(&procedure, call.data() + 20, 4);
      // The procedure number is the sixth word of the call, at offset 20.
      const auto answer = answer_(ntohl(procedure));
      // A missing answer closes the connection with the call left unanswered. Tests use this to
      // make the server walk away.
      if (!answer) return;
      // The reply echoes the call's xid (its first 4 bytes). This keeps replies matched to calls
      // without the script knowing them.
      const std::string reply = call.substr(0, 4) + *answer;
      // Every answer is sent as a single last fragment.
      const std::string record = be32(0x80000000U | static_cast<std::uint32_t>(reply.size())) + reply;
      if (::send(connection_, record.data(), record.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Answer answer_;
  Wire wire_;
  // Written by the test thread's destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_ = false;
  int listener_ = -1;
  // Shared with the destructor, which may shut it down while `recv` blocks. -1 means no connection
  // is open.
  std::atomic<int> connection_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The commit field stays empty when the mount fails, since no commit is attempted.
struct Outcome {
  std::string mount;   // the error, or "root: <handle>"
  std::string commit;  // the error, or "verifier: <bytes>"
};

// Reads the big-endian word at byte offset `at`. The caller must ensure `at + 4` is within
// `bytes`.
std::uint32_t word_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return ntohl(v);
}

/// All a scripted portmapper sends (then it closes) for the GETPORT call
/// `xid` asking for `program`, whose scripted server listens on `port`.
using PortmapperScript = std::function<std::string(std::uint32_t xid, std::uint32_t program, std::uint16_t port)>;

/// The record of `reply` (after its mark).
std::string record_of(const std::string& reply) {
  // Frames `reply` as one last-fragment record, with its length in the low 31 bits of the mark.
  return be32(0x80000000U | static_cast<std::uint32_t>(reply.size())) + reply;
}

// MOUNTs through `mount_reply`, then COMMITs on the root through
// `commit_replies` (one per connection, the last one for the rest). With
// `portmapper`, both ports are asked from a portmapper that answers so.
Outcome mount_and_commit(const std::string& mount_reply, std::vector<std::optional<std::string>> commit_replies,
                         const PortmapperScript& portmapper = nullptr) {
  // Every MOUNT call gets the same reply, whatever its procedure.
  ScriptedRpcServer mountd([&](std::uint32_t) { return mount_reply; });
  std::size_t next = 0;
  ScriptedRpcServer nfsd([&](std::uint32_t) {
    // The counter advances on each NFS call. Calls past the end of `commit_replies` reuse its last
    // entry: with one entry, every call gets that one. This means the vector must not be empty.
    const auto reply = commit_replies.at(std::min(next, commit_replies.size() - 1));
    ++next;
    return reply;
  });
  // Mount and NFS ports are given directly here. They are zeroed further down when a portmapper is
  // scripted.
  MountTarget target{"127.0.0.1", "/export", 0, 0, mountd.port(), nfsd.port(), false};
  // Answers only a GETPORT of version 2 for TCP.
  ScriptedRpcServer::Wire wire = [&](const std::string& call) -> std::string {
    // The call must be exactly 56 bytes and a CALL (message type 0) to portmapper program 100000
    // version 2, procedure 3, GETPORT. Its arguments at offsets 40–52 must ask for version 3 over
    // TCP. Anything else gets no bytes and a closed connection.
    const bool getport = call.size() == 56 && word_at(call, 4) == 0 && word_at(call, 12) == 100000 &&
                         word_at(call, 16) == 2 && word_at(call, 20) == 3 && word_at(call, 44) == 3 &&
                         word_at(call, 48) == IPPROTO_TCP;
    if (!getport) return "";
    const std::uint32_t program = word_at(call, 40);
    // Programs other than MOUNT and NFS get port 0, the portmapper's "not registered".
    const std::uint16_t port = program == MOUNT_PROGRAM ? mountd.port() : program == NFS_PROGRAM ? nfsd.port() : 0;
    return portmapper(word_at(call, 0), program, port);
  };
  std::optional<ScriptedRpcServer> pmap;
  if (portmapper) {
    pmap.emplace(nullptr, wire);
    // With both ports zero, the client has to learn them from the portmapper.
    target.mount_port = 0;
    target.nfs_port = 0;
    target.portmapper_port = pmap->port();
  }
  // The commit runs only after a successful mount. It goes over the transport the mount returned,
  // on the root handle the mount reply gave.
  return mrvn::test::run_async([&](auto) -> asio::awaitable<Outcome> {
    Outcome out;
    auto mounted = co_await mount_with_libnfs(target);
    if (!mounted) {
      out.mount = mounted.error();
      co_return out;
    }
    out.mount = "root: " + mounted->root;
    auto committed = co_await mounted->transport->commit(mounted->root);
    out.commit = committed ? "verifier: " + committed->verifier : committed.error();
    co_return out;
  });
}

TEST(NfsOriginWire, HostileRecordsFailTheirCallBeforeLibnfsDecodesThem) {
  // COMMIT3 success body: status 0, absent pre- and post-operation attributes, then the 8-byte
  // write verifier.
  const std::string commit_ok = be32(0) + be32(0) + be32(0) + "verifier";
  struct Case {
    std::string name;
    std::string mount_reply;
    std::vector<std::optional<std::string>> commit_replies;
    Outcome expected;
  };
  // In cases where the mount fails, the empty commit reply is never sent. It only keeps
  // `commit_replies` non-empty.
  const std::vector<Case> cases{
      {"sound", accepted(kMountOk), {accepted(commit_ok)}, {"root: root", "verifier: verifier"}},
      {"sound with a verifier",
       accepted(kMountOk, 400),
       {accepted(commit_ok, 5)},
       {"root: root", "verifier: verifier"}},
      {"auth flavor count past the reply",
       accepted(from_base64("CQAAAAAAAAAIAQIDBAUGByAgICAgICAgICAgICAgICAgICAgICAIAAAAAUEAAAE=").substr(1)),
       {""},
       {"malformed reply: auth flavor count runs past the reply", ""}},
      {"handle length wraps",
       accepted(from_base64("CQAAAAD//2AQAAEoLQYHCAAAAAABAQ==").substr(1)),
       {""},
       {"malformed reply: file handle longer than 64 bytes", ""}},
      {"RPC verifier over 400 bytes",
       accepted(kMountOk, 401),
       {""},
       {"malformed reply: verifier longer than 400 bytes", ""}},
      {"cut inside the write verifier",
       accepted(kMountOk),
       {accepted(commit_ok.substr(0, 16))},
       {"root: root", "malformed reply: truncated"}},
      // The relay ends the stream as TCP would: libnfs tries its one
      // reconnection and answers as it does on a direct connection.
      {"server leaves before answering",
       accepted(kMountOk),
       {std::nullopt},
       {"root: root", "RPC ERROR: Failed to reconnect async"}},
      {"handle runs past the reply",
       accepted(be32(0) + be32(40) + "root"),
       {""},
       {"malformed reply: file handle runs past the reply", ""}},
  };
  // Each case builds fresh servers inside `mount_and_commit`, so no connection state carries over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = mount_and_commit(c.mount_reply, c.commit_replies);
    EXPECT_EQ(got.mount, c.expected.mount);
    EXPECT_EQ(got.commit, c.expected.commit);
  }
}

TEST(NfsOriginWire, PortsAskedFromThePortmapperOnlyWhenItsReplyIsSound) {
  const std::string mount_ok = accepted(kMountOk);
  const std::vector<std::optional<std::string>> commit_ok{accepted(be32(0) + be32(0) + be32(0) + "verifier")};
  // The GETPORT reply `body` after the accepted header, as one record.
  const auto answer = [](std::string body, std::uint32_t verifier = 0) -> PortmapperScript {
    // The script ignores the port the test server listens on and always answers with `body`,
    // whatever program is asked.
    return [body, verifier](std::uint32_t xid, std::uint32_t, std::uint16_t) {
      return record_of(be32(xid) + accepted(body, verifier));
    };
  };
  // Answers each GETPORT with the scripted server's real port, so the mount proceeds as with
  // configured ports.
  const PortmapperScript sound = [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
    return record_of(be32(xid) + accepted(be32(port)));
  };
  struct Case {
    std::string name;
    PortmapperScript portmapper;
    Outcome expected;
  };
  const std::vector<Case> cases{
      {"sound", sound, {"root: root", "verifier: verifier"}},
      {"sound with the largest verifier",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
         return record_of(be32(xid) + accepted(be32(port), 400));
       },
       {"root: root", "verifier: verifier"}},
      {"MOUNT not registered",
       answer(be32(0)),
       {"portmapper: program 100005 version 3 not registered (PROG_UNAVAIL)", ""}},
      {"NFS not registered",
       [](std::uint32_t xid, std::uint32_t program, std::uint16_t port) {
         // MOUNT gets its real port, so the failure shows up only once the NFS port is asked.
         return record_of(be32(xid) + accepted(be32(program == NFS_PROGRAM ? 0 : port)));
       },
       {"portmapper: program 100003 version 3 not registered (PROG_UNAVAIL)", ""}},
      {"cut record",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
         const std::string record = record_of(be32(xid) + accepted(be32(port)));
         // Dropping the last 2 bytes leaves a mark that promises more bytes than the portmapper
         // sends before closing.
         return record.substr(0, record.size() - 2);
       },
       {"malformed reply: truncated", ""}},
      {"verifier over 400 bytes", answer(be32(2049), 401), {"malformed reply: verifier longer than 400 bytes", ""}},
      {"trailing garbage in the record", answer(be32(2049) + "junk"), {"malformed reply: trailing bytes", ""}},
      {"garbage after the record",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
         return record_of(be32(xid) + accepted(be32(port))) + "junk";
       },
       {"malformed reply: bytes after the record", ""}},
      {"closes without answering",
       [](std::uint32_t, std::uint32_t, std::uint16_t) { return std::string(); },
       {"portmapper closed the connection", ""}},
      {"record over the size limit",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t) { return be32(0x80000000U | 513U) + be32(xid); },
       {"malformed reply: record too large", ""}},
      {"fragment without its end",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
         const std::string reply = be32(xid) + accepted(be32(port));
         // The mark lacks the last-fragment bit, so the record claims more fragments will follow.
         return be32(static_cast<std::uint32_t>(reply.size())) + reply;
       },
       {"malformed reply: fragmented record", ""}},
      {"reply to another call",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t port) {
         // The xid is off by one from the call's, so the reply matches no outstanding call.
         return record_of(be32(xid + 1) + accepted(be32(port)));
       },
       {"malformed reply: reply to an unexpected call", ""}},
      {"port out of range", answer(be32(65536)), {"malformed reply: port out of range", ""}},
      {"program unavailable",
       [](std::uint32_t xid, std::uint32_t, std::uint16_t) {
         // An accepted reply with an empty verifier and accept_stat 1, PROG_UNAVAIL, instead of
         // SUCCESS. No port follows.
         return record_of(be32(xid) + be32(1) + be32(0) + be32(0) + be32(0) + be32(1));
       },
       {"portmapper refused the call: program unavailable", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mount and commit replies are sound in every case, so any failure comes from the portmapper
    // exchange.
    const Outcome got = mount_and_commit(mount_ok, commit_ok, c.portmapper);
    EXPECT_EQ(got.mount, c.expected.mount);
    EXPECT_EQ(got.commit, c.expected.commit);
  }
}

// A session over scripted MOUNT and NFS servers: FSINFO is answered with a
// record cut short, which closes the connection for good. The open still
// succeeds with the default sizes, and the next call names the fault.
TEST(NfsOriginWire, AMalformedFsinfoReplyIsNamedByTheCallsAfterIt) {
  ScriptedRpcServer mountd([](std::uint32_t) { return accepted(kMountOk); });
  std::atomic<int> readdirplus_calls = 0;
  ScriptedRpcServer nfsd([&](std::uint32_t procedure) -> std::optional<std::string> {
    // Status 0 and no attributes, then a single word. The fields after it are missing, so the
    // record ends short.
    if (procedure == NFS3_FSINFO) return accepted(be32(0) + be32(0) + be32(65536));
    if (procedure == NFS3_READDIRPLUS) ++readdirplus_calls;
    // Every other procedure, READDIRPLUS included, closes the connection unanswered. The counter
    // shows whether one was ever sent.
    return std::nullopt;
  });
  // Only the NFS and MOUNT ports are given; the other settings are left unset.
  NfsOriginConfig config{"127.0.0.1", "/export", std::nullopt, nfsd.port(), mountd.port(), std::nullopt, std::nullopt};
  NfsMountFn mount = [](MountTarget target) { return mount_with_libnfs(std::move(target)); };
  struct Seen {
    std::optional<std::uint32_t> read_size;
    std::string open_error;
    std::string listing_error;
  };
  const Seen seen = mrvn::test::run_async([&](auto) -> asio::awaitable<Seen> {
    Seen out;
    // The open is expected to succeed even though its FSINFO reply was rejected, falling back to
    // `kDefaultTransferSize`.
    auto opened = co_await open_nfs_origin_with(config, mount, rt::process_clock());
    if (!opened) {
      out.open_error = opened.error();
      co_return out;
    }
    out.read_size = opened->read_size;
    // The listing runs on the connection that was closed because of the FSINFO fault. It should
    // report that fault, not send a new call.
    auto listed = co_await list_nfs_dir(*opened, opened->root_handle);
    out.listing_error = listed ? "listed" : listed.error();
    co_return out;
  });
  EXPECT_EQ(seen.open_error, "");
  EXPECT_EQ(seen.read_size, kDefaultTransferSize);
  EXPECT_EQ(seen.listing_error, "nfs origin readdirplus: malformed reply: truncated");
  EXPECT_EQ(readdirplus_calls, 0) << "nothing is sent on a connection closed for its fault";
}

// A server without MOUNT or NFS version 3, whether its portmapper says so or
// the configured port refuses the program or its version, fails the open
// with the NFSv4-only hint; other mount failures get none.
TEST(NfsOriginWire, AServerWithoutVersion3ServicesFailsTheOpenWithTheNfsV4Hint) {
  // The hint is appended to the mount error only when version 3 services are missing. The last
  // case checks that a refused export does not get it.
  const std::string hint =
      " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path instead)";
  // An accepted reply with the accept status `status` (and the versions of
  // a mismatch).
  const auto refused = [](std::uint32_t status) {
    // REPLY, MSG_ACCEPTED, empty verifier, then accept_stat `status` instead of SUCCESS.
    std::string body = be32(1) + be32(0) + be32(0) + be32(0) + be32(status);
    // Status 2, PROG_MISMATCH, carries the lowest and highest supported versions, both 1 here, so
    // version 3 falls outside them.
    if (status == 2) body += be32(1) + be32(1);
    return body;
  };
  struct Case {
    std::string name;
    std::string mount_reply;
    std::uint32_t unregistered;  // the program the portmapper does not know, 0: ports configured
    std::string expected;
  };
  const std::vector<Case> cases{
      {"portmapper without MOUNT", accepted(kMountOk), MOUNT_PROGRAM,
       "portmapper: program 100005 version 3 not registered (PROG_UNAVAIL)" + hint},
      {"portmapper without NFS", accepted(kMountOk), NFS_PROGRAM,
       "portmapper: program 100003 version 3 not registered (PROG_UNAVAIL)" + hint},
      {"MOUNT port refuses the program", refused(1), 0, "Server responded: Program not available (PROG_UNAVAIL)" + hint},
      {"MOUNT port refuses the version", refused(2), 0,
       "Server responded: Program version mismatch (PROG_MISMATCH)" + hint},
      {"export refused", accepted(be32(13)), 0, "MNT3ERR_ACCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRpcServer mountd([&](std::uint32_t) { return c.mount_reply; });
    ScriptedRpcServer nfsd([](std::uint32_t) { return std::optional<std::string>(); });
    ScriptedRpcServer::Wire getport = [&](const std::string& call) {
      const std::uint32_t program = word_at(call, 40);
      // The unregistered program gets port 0. With `unregistered` at 0, no program is ever 0, so
      // both real ports are given.
      const std::uint16_t port = program == c.unregistered ? 0 : program == MOUNT_PROGRAM ? mountd.port() : nfsd.port();
      // The reply echoes the call's xid from its first 4 bytes. Unlike `mount_and_commit`, it does
      // not check that the call is a GETPORT.
      return record_of(call.substr(0, 4) + accepted(be32(port)));
    };
    // Constructed after `mountd` and `nfsd`, so it is destroyed before them, while its `getport`
    // script still refers to their ports.
    ScriptedRpcServer portmapper(nullptr, getport);
    NfsOriginConfig config{"127.0.0.1", "/export", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt};
    // For the cases where the configured port refuses, ports are set so the MOUNT server is
    // reached directly.
    if (c.unregistered == 0) {
      config.mountPort = mountd.port();
      config.nfsPort = nfsd.port();
    }
    const std::uint16_t portmapper_port = portmapper.port();
    // Adds the portmapper's port to every target the open builds, since `NfsOriginConfig` is given
    // none here.
    NfsMountFn mount = [portmapper_port](MountTarget target) {
      target.portmapper_port = portmapper_port;
      return mount_with_libnfs(std::move(target));
    };
    const std::string error = mrvn::test::run_async([&](auto) -> asio::awaitable<std::string> {
      auto opened = co_await open_nfs_origin_with(config, mount, rt::process_clock());
      co_return opened ? std::string("opened") : opened.error();
    });
    // Every failure is wrapped with the same prefix naming the host and export.
    EXPECT_EQ(error, "nfs origin: mount nfs://127.0.0.1/export failed: " + c.expected);
  }
}

TEST(NfsOriginWire, ASilentPortmapperIsBoundByTheCallersTimeLimit) {
  // Connections complete in the backlog and are never answered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  // The kernel completes connections into the backlog of 4 without `accept`, so the client's
  // connect succeeds but no GETPORT is ever answered.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // With mount and NFS ports at 0, the client has to ask this portmapper, the target's last field.
  MountTarget target{"127.0.0.1", "/export", 0, 0, 0, 0, false, ntohs(a.sin_port)};
  const bool timed_out = mrvn::test::run_async([&](auto) -> asio::awaitable<bool> {
    // Only the 200 ms limit can end the mount. A result of `has_value()` false shows the limit
    // fired rather than the call hanging.
    auto mounted = co_await rt::with_timeout(std::chrono::milliseconds(200), mount_with_libnfs(target));
    co_return !mounted.has_value();
  });
  EXPECT_TRUE(timed_out);
  ::close(listener);
}

TEST(NfsOriginWire, RecordCheckWalksEachResult) {
  const std::string no_attr = be32(0);
  // A present post-operation attribute: the flag 1 followed by 84 bytes of zeroed fattr3.
  const std::string attr = be32(1) + std::string(84, '\0');
  // One READDIRPLUS entry: "follows" flag, 8-byte fileid, name length 1 with "a" padded to 4,
  // 8-byte cookie, attributes, then a present 4-byte handle "hand".
  const std::string entry = be32(1) + std::string(8, '\0') + be32(1) + "a" + std::string(3, '\0') +
                            std::string(8, '\0') + attr + be32(1) + be32(4) + "hand";
  struct Case {
    std::string name;
    std::uint32_t program;
    std::uint32_t procedure;
    std::string record;  // after the xid
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases{
      {"readdirplus page", NFS_PROGRAM, NFS3_READDIRPLUS,
       accepted(be32(0) + attr + "cookieve" + entry + entry + be32(0) + be32(1)), std::nullopt},
      {"readdirplus name past the reply", NFS_PROGRAM, NFS3_READDIRPLUS,
       accepted(be32(0) + no_attr + "cookieve" + be32(1) + std::string(8, '\0') + be32(9) + "ab"),
       "malformed reply: entry name runs past the reply"},
      {"readdirplus cut inside the cookie verifier", NFS_PROGRAM, NFS3_READDIRPLUS,
       accepted(be32(0) + no_attr + "cook"), "malformed reply: truncated"},
      {"read data", NFS_PROGRAM, NFS3_READ,
       accepted(be32(0) + no_attr + be32(3) + be32(1) + be32(3) + std::string("abc\0", 4)), std::nullopt},
      {"read data past the reply", NFS_PROGRAM, NFS3_READ,
       accepted(be32(0) + no_attr + be32(3) + be32(1) + be32(0x7fffffff) + "abc"),
       "malformed reply: data longer than 4194304 bytes"},
      {"lookup handle over 64 bytes", NFS_PROGRAM, NFS3_LOOKUP, accepted(be32(0) + be32(65) + std::string(68, 'h')),
       "malformed reply: file handle longer than 64 bytes"},
      {"lookup failure", NFS_PROGRAM, NFS3_LOOKUP, accepted(be32(2) + no_attr), std::nullopt},
      {"attributes cut short", NFS_PROGRAM, NFS3_GETATTR, accepted(be32(0) + std::string(83, '\0')),
       "malformed reply: truncated"},
      {"boolean out of range", NFS_PROGRAM, NFS3_REMOVE, accepted(be32(0) + be32(2)),
       "malformed reply: boolean out of range"},
      {"call the client never makes", NFS_PROGRAM, 15, accepted(be32(0)),
       "malformed reply: reply to an unexpected call"},
      {"denied", NFS_PROGRAM, NFS3_READ, be32(1) + be32(1) + be32(1) + be32(1), std::nullopt},
      {"program mismatch", MOUNT_PROGRAM, MOUNT3_MNT,
       be32(1) + be32(0) + be32(0) + be32(0) + be32(2) + be32(3) + be32(3), std::nullopt},
      {"a call instead of a reply", MOUNT_PROGRAM, MOUNT3_MNT, be32(0) + be32(0), "malformed reply: not a reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case's record gets xid 7 in front, since `check_reply_record` takes the whole record
    // after the mark.
    const std::string record = be32(7) + c.record;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    // `std::nullopt` means the record passes, and a string is the fault named.
    EXPECT_EQ(check_reply_record(std::span(bytes, record.size()), RpcCallKind{c.program, c.procedure}), c.fault);
  }
  // A record no call of the client has: only its header counts.
  const std::string stray = be32(7) + accepted("anything");
  // Without a call kind, the body after the accepted header is not walked, so "anything" passes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stray.data());
  EXPECT_EQ(check_reply_record(std::span(bytes, stray.size()), std::nullopt), std::nullopt);
  // 10 bytes cannot hold even the xid and message header, so the header check alone fails.
  EXPECT_EQ(check_reply_record(std::span(bytes, 10), std::nullopt), "malformed reply: truncated");
}

// libnfs stores the server's numbers in enum fields as they came.
TEST(NfsOriginWire, DecodersTakeNumbersOutsideTheEnumsOfTheirFields) {
  // A value chosen to lie outside the named values of each enum field it is written into.
  static constexpr std::uint32_t kOutside = 0x00800000;
  // Writes the raw 32-bit value through memcpy, as a decoded reply would leave it, without naming
  // an enumerator.
  const auto hold = [](auto& field) { std::memcpy(&field, &kOutside, sizeof kOutside); };
  LOOKUP3res lookup{};
  hold(lookup.status);
  // Each decoder is expected to pass the out-of-range number through unchanged instead of
  // rejecting it.
  EXPECT_EQ(decode_lookup(lookup)->status, kOutside);
  GETATTR3res getattr{};
  hold(getattr.GETATTR3res_u.resok.obj_attributes.type);
  EXPECT_EQ(decode_getattr(getattr)->attributes.type, static_cast<FileType>(kOutside));
  WRITE3res write{};
  hold(write.WRITE3res_u.resok.committed);
  EXPECT_EQ(decode_write(write)->committed, kOutside);
  mountres3 mount{};
  hold(mount.fhs_status);
  // A mount status outside the known values must still fail the mount with a non-empty message.
  const auto mounted = decode_mount(mount);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_FALSE(mounted.error().empty());
}

}  // namespace
}  // namespace mrvn::cache::origin::nfs
