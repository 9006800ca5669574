/*
 * Wraps each NFS procedure of the session's connection in nfs_origin_call, which bounds it in time
 * and turns transport failures into text, then maps the reply's NFS status to a value or an "nfs
 * origin ..." message. Every function works on the session passed by reference, using its clock,
 * connection, root handle and write_size, and keeps no state between calls. The composite steps
 * are built from the single calls. list_nfs_dir pages through call_nfs_readdirplus, write_nfs_data
 * pairs call_nfs_write with call_nfs_commit, and upload_nfs_file runs call_nfs_create and then
 * write_nfs_data. CREATE and MKDIR fall back to a LOOKUP when their reply carries no handle.
 */
#include "modules/cache/origin/nfs/calls.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "lib/text.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

std::string status_text(std::uint32_t status) { return nfs_status_name(status); }

/// The handle a CREATE or MKDIR answered, or the LOOKUP of the name when
/// it answered none.
Async<FileHandle> made_handle(NfsOriginSession& session, std::string_view op, CreateReply reply, FileHandle dir,
                              std::string name) {
  // A failing status ends here, before the handle or any lookup is considered, and the message
  // names both the procedure and the entry.
  if (reply.status != kNfs3Ok) {
    co_return std::unexpected("nfs origin " + std::string(op) + " " + name + ": " + status_text(reply.status));
  }
  // The handle is optional in the reply; when the server sent one, no second round trip is made.
  if (reply.handle) co_return std::move(*reply.handle);
  // Otherwise the same name is looked up in the same directory; a failed lookup passes its own
  // error on, and an absent result becomes "no handle returned".
  auto found = co_await call_nfs_lookup(session, std::move(dir), name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected("nfs origin " + std::string(op) + " " + name + ": no handle returned");
  co_return std::move((*found)->handle);
}

}  // namespace

Async<std::pair<std::uint32_t, std::uint32_t>> call_nfs_fsinfo(NfsOriginSession& session) {
  auto reply = co_await nfs_origin_call(session.clock, "fsinfo", session.connection->fsinfo(session.root_handle));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin fsinfo: " + status_text(reply->status));
  co_return std::pair(reply->rtmax, reply->wtmax);
}

Async<std::optional<LookupResult>> call_nfs_lookup(NfsOriginSession& session, FileHandle dir, std::string name) {
  auto reply = co_await nfs_origin_call(session.clock, "lookup", session.connection->lookup(std::move(dir), name));
  if (!reply) co_return std::unexpected(reply.error());
  // NOENT is the only status that is not an error here: it yields an empty optional, so callers
  // can tell a missing name from a failed call.
  if (reply->status == kNfs3ErrNoent) co_return std::optional<LookupResult>();
  if (reply->status != kNfs3Ok) {
    co_return std::unexpected("nfs origin lookup " + name + ": " + status_text(reply->status));
  }
  LookupResult out;
  out.handle = std::move(reply->handle);
  out.attributes = reply->attributes;
  co_return std::optional<LookupResult>(std::move(out));
}

Async<std::optional<FileHandle>> lookup_nfs_entry(NfsOriginSession& session, FileHandle dir, std::string name) {
  auto found = co_await call_nfs_lookup(session, std::move(dir), std::move(name));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<FileHandle>();
  // An entry without attributes is taken as a directory; only a known non-directory type is turned
  // away, and callers see it exactly like a missing name.
  if ((*found)->attributes && (*found)->attributes->type != FileType::Dir) co_return std::optional<FileHandle>();
  co_return std::optional<FileHandle>(std::move((*found)->handle));
}

Async<Attributes> call_nfs_getattr(NfsOriginSession& session, FileHandle object) {
  auto reply = co_await nfs_origin_call(session.clock, "getattr", session.connection->getattr(std::move(object)));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin getattr: " + status_text(reply->status));
  co_return reply->attributes;
}

Async<std::string> call_nfs_readlink(NfsOriginSession& session, FileHandle link) {
  auto reply = co_await nfs_origin_call(session.clock, "readlink", session.connection->readlink(std::move(link)));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin readlink: " + status_text(reply->status));
  co_return std::move(reply->target);
}

Async<ReadReply> call_nfs_read(NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::uint32_t count,
                               std::string buffer) {
  CallResult<ReadReply> call = buffer.capacity() > 0
                                   ? session.connection->read_into(std::move(file), offset, count, std::move(buffer))
                                   : session.connection->read(std::move(file), offset, count);
  auto reply = co_await nfs_origin_call(session.clock, "read", std::move(call));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin read: " + status_text(reply->status));
  co_return std::move(*reply);
}

// One READ only: a server may answer fewer than `count` bytes, and whatever came is returned
// without a further read.
Async<std::string> read_nfs_file_head(NfsOriginSession& session, FileHandle file, std::uint32_t count) {
  auto reply = co_await call_nfs_read(session, std::move(file), 0, count);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(reply->data);
}

Async<ReaddirPage> call_nfs_readdirplus(NfsOriginSession& session, FileHandle dir, std::uint64_t cookie,
                                       std::string verifier) {
  auto reply = co_await nfs_origin_call(session.clock,
      "readdirplus", session.connection->readdirplus(std::move(dir), cookie, verifier, kReaddirDircount, kReaddirMaxcount));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin readdir: " + status_text(reply->status));
  ReaddirPage page;
  // The next cookie is the last raw entry's, even when that entry is "." or ".." and is skipped
  // below; for example, entries with cookies 5 and 9 give 9. A page with no entries keeps the
  // cookie it was asked with, which list_nfs_dir uses to detect a server that makes no progress.
  page.next_cookie = reply->entries.empty() ? cookie : reply->entries.back().cookie;
  page.verifier = std::move(reply->verifier);
  page.eof = reply->eof;
  for (auto& raw : reply->entries) {
    if (raw.name == "." || raw.name == "..") continue;
    NfsDirEntry entry;
    entry.name = text::to_valid_utf8(raw.name);
    entry.handle = std::move(raw.handle);
    // Without attributes the entry keeps NfsDirEntry's defaults, size 0 and kind Reg.
    if (raw.attributes) {
      entry.size = raw.attributes->size;
      entry.kind = raw.attributes->type;
    }
    page.entries.push_back(std::move(entry));
  }
  co_return page;
}

Async<std::vector<NfsDirEntry>> list_nfs_dir(NfsOriginSession& session, FileHandle dir) {
  // The first page starts from cookie 0 with an 8-byte verifier; each later page sends back the
  // cookie and verifier that the previous page returned.
  std::uint64_t cookie = 0;
  std::string verifier(8, '\0');
  std::vector<NfsDirEntry> out;
  for (;;) {
    auto page = co_await call_nfs_readdirplus(session, dir, cookie, verifier);
    if (!page) co_return std::unexpected(page.error());
    if (!page->entries.empty()) {
      // The limit is checked before appending, so a page that would cross kMaxListingEntries fails
      // the whole listing and no partial list is returned; for example, with 1,048,500 entries
      // held, a page of 100 fails.
      if (out.size() + page->entries.size() > kMaxListingEntries) {
        co_return std::unexpected(std::string("nfs origin readdir: directory too large"));
      }
      for (auto& e : page->entries) out.push_back(std::move(e));
      if (page->eof) break;
    } else {
      if (page->eof) break;
      // An empty page that is not the last and leaves the cookie unchanged would be asked for
      // again forever, so it fails; an empty page with a new cookie just continues.
      if (page->next_cookie == cookie) co_return std::unexpected(std::string("nfs origin readdir: server made no progress"));
    }
    cookie = page->next_cookie;
    verifier = std::move(page->verifier);
  }
  co_return out;
}

// `op` labels only time-outs and client errors; a bad status is always reported as "fsstat".
Async<FsstatReply> call_nfs_fsstat(NfsOriginSession& session, FileHandle root, std::string_view op) {
  auto reply = co_await nfs_origin_call(session.clock, op, session.connection->fsstat(std::move(root)));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin fsstat: " + status_text(reply->status));
  co_return *reply;
}

Async<FileHandle> call_nfs_create(NfsOriginSession& session, FileHandle dir, std::string name) {
  // `dir` and `name` are passed to the connection as copies, because made_handle may need them for
  // the fallback LOOKUP.
  auto reply = co_await nfs_origin_call(session.clock, "create", session.connection->create(dir, name));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await made_handle(session, "create", std::move(*reply), std::move(dir), std::move(name));
}

Async<WriteReply> call_nfs_write(NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::string data) {
  // Every WRITE asks for FILE_SYNC, the same level that write_nfs_data compares the reply's
  // committed level against.
  auto reply = co_await nfs_origin_call(session.clock, "write", session.connection->write(std::move(file), offset, std::move(data), kFileSync));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin write: " + status_text(reply->status));
  co_return *reply;
}

Async<std::string> call_nfs_commit(NfsOriginSession& session, FileHandle file) {
  auto reply = co_await nfs_origin_call(session.clock, "commit", session.connection->commit(std::move(file)));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) co_return std::unexpected("nfs origin commit: " + status_text(reply->status));
  co_return std::move(reply->verifier);
}

Async<void> write_nfs_data(NfsOriginSession& session, const FileHandle& file, std::uint64_t offset,
                           std::string_view data) {
  // `sent` counts bytes the server accepted; `rewrites` counts verifier mismatches for the current
  // piece only.
  std::size_t sent = 0;
  int rewrites = 0;
  while (sent < data.size()) {
    // With a write_size of 65536 and 150000 bytes, full replies give writes at offsets 0, 65536
    // and 131072 of 65536, 65536 and 18464 bytes.
    const std::size_t count = std::min<std::size_t>(session.write_size, data.size() - sent);
    auto written = co_await call_nfs_write(session, file, offset + sent, std::string(data.substr(sent, count)));
    if (!written) co_return std::unexpected(written.error());
    // A zero count would never advance `sent`, so the loop would repeat the same write without
    // end.
    if (written->count == 0) co_return std::unexpected(std::string("nfs origin write: server accepted zero bytes"));
    // Only a reply below FILE_SYNC triggers a COMMIT, and that COMMIT covers the whole file rather
    // than just this piece.
    if (written->committed != kFileSync) {
      auto verifier = co_await call_nfs_commit(session, file);
      if (!verifier) co_return std::unexpected(verifier.error());
      if (*verifier != written->verifier) {
        // The server restarted after the WRITE: its bytes may be gone.
        if (++rewrites > kMaxVerifierRewrites) {
          // With kMaxVerifierRewrites at 3, the fourth mismatch in a row on one piece fails, and
          // the message reports the offset of that piece.
          co_return std::unexpected("nfs origin commit: write verifier changed " + std::to_string(rewrites) +
                                    " times at offset " + std::to_string(offset + sent) +
                                    "; the data is not known to be stable");
        }
        // `sent` is unchanged, so the same piece is written again at the same offset.
        continue;
      }
    }
    // A server claiming more than was sent is held to what was sent.
    sent += std::min<std::size_t>(written->count, count);
    // The counter resets once a piece advances. After a short write, for example 40000 of 65536
    // bytes accepted, the next loop sends the remaining 25536 bytes from offset + 40000.
    rewrites = 0;
  }
  co_return std::expected<void, std::string>();
}

Async<FileHandle> call_nfs_mkdir(NfsOriginSession& session, FileHandle dir, std::string name) {
  // As with CREATE, copies are sent so that `dir` and `name` stay available for the LOOKUP
  // fallback.
  auto reply = co_await nfs_origin_call(session.clock, "mkdir", session.connection->mkdir(dir, name));
  if (!reply) co_return std::unexpected(reply.error());
  co_return co_await made_handle(session, "mkdir", std::move(*reply), std::move(dir), std::move(name));
}

// No handle is asked for or returned; only the status counts.
Async<void> call_nfs_symlink(NfsOriginSession& session, FileHandle dir, std::string name, std::string target) {
  auto reply = co_await nfs_origin_call(session.clock, "symlink", session.connection->symlink(std::move(dir), name, std::move(target)));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok) {
    co_return std::unexpected("nfs origin symlink " + name + ": " + status_text(reply->status));
  }
  co_return std::expected<void, std::string>();
}

Async<void> call_nfs_remove(NfsOriginSession& session, FileHandle dir, std::string name) {
  auto reply = co_await nfs_origin_call(session.clock, "remove", session.connection->remove(std::move(dir), name));
  if (!reply) co_return std::unexpected(reply.error());
  // A name that is already gone counts as removed, so repeating a remove of the same name
  // succeeds.
  if (reply->status != kNfs3Ok && reply->status != kNfs3ErrNoent) {
    co_return std::unexpected("nfs origin remove " + name + ": " + status_text(reply->status));
  }
  co_return std::expected<void, std::string>();
}

Async<void> call_nfs_rmdir(NfsOriginSession& session, FileHandle dir, std::string name) {
  auto reply = co_await nfs_origin_call(session.clock, "rmdir", session.connection->rmdir(std::move(dir), name));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != kNfs3Ok && reply->status != kNfs3ErrNoent) {
    co_return std::unexpected("nfs origin rmdir " + name + ": " + status_text(reply->status));
  }
  co_return std::expected<void, std::string>();
}

Async<void> call_nfs_rename(NfsOriginSession& session, FileHandle from_dir, std::string from_name, FileHandle to_dir,
                            std::string to_name) {
  auto reply = co_await nfs_origin_call(session.clock,
      "rename", session.connection->rename(std::move(from_dir), from_name, std::move(to_dir), to_name));
  if (!reply) co_return std::unexpected(reply.error());
  // Unlike remove and rmdir, NOENT is an error here: a missing source fails the rename.
  if (reply->status != kNfs3Ok) {
    co_return std::unexpected("nfs origin rename " + from_name + " → " + to_name + ": " + status_text(reply->status));
  }
  co_return std::expected<void, std::string>();
}

Async<void> upload_nfs_file(NfsOriginSession& session, FileHandle dir, std::string name, std::string content) {
  // A failed CREATE stops before any data is sent; on success, write_nfs_data writes the whole
  // content from offset 0.
  auto handle = co_await call_nfs_create(session, std::move(dir), std::move(name));
  if (!handle) co_return std::unexpected(handle.error());
  co_return co_await write_nfs_data(session, *handle, 0, content);
}

}  // namespace mrvn::cache::origin::nfs
