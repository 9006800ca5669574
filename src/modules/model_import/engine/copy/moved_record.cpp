/*
 * Keeps a small JSON record beside an import's staging directory that says where a moved folder
 * came from: its source path, the parent's device and inode, the owners to restore, whether the
 * take-over finished, and which files were checked. A MovedSource is encoded by
 * moved_source_value, tagged by moved_source_tag with an HMAC-SHA256 under the worker's marker
 * key, and written through a flushed temporary that is renamed over the record.
 * read_trusted_moved_source runs the same steps in reverse: it parses, validates the paths, then
 * recomputes and compares the tag before returning the record. moved_source_now and
 * record_moved_source build a record from stat data, mark_moved_source_checked rewrites it with
 * the identities of the checked files, and forget_moved_source deletes it.
 */
#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/hmac.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/model_import/engine/copy/moved_tree_internal.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/weights/marker_key.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;
using moved_internal::fail;
using moved_internal::write_moved_source;

// The record is a sibling of the staging directory, named after it with ".source" appended; for
// example "/x/stage-1" gives "/x/stage-1.source". A path whose file name is empty, such as one
// ending in a slash, is an error.
ImportResult<fs::path> moved_source_record_path(const fs::path& staging) {
  const std::string name = staging.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return std::unexpected(fail("import staging name is not valid UTF-8"));
  return staging.parent_path() / (name + ".source");
}

// Found by the decoding of the record's "owners".
static json::Result<MovedOwner> decode_json(const json::Node& node, json::Tag<MovedOwner>) {
  // Every member is required, so an owner with any field missing fails to decode.
  MovedOwner owner;
  json::ObjectReader reader("struct MovedOwner");
  reader.required("path", owner.path)
      .required("device", owner.device)
      .required("inode", owner.inode)
      .required("uid", owner.uid)
      .required("gid", owner.gid)
      .required("mode", owner.mode);
  if (auto read = reader.read(node); !read) return std::unexpected(std::move(read.error()));
  return owner;
}

// Found by the decoding of the record's "checkedFiles".
static json::Result<CheckedFile> decode_json(const json::Node& node, json::Tag<CheckedFile>) {
  // As with owners, all six members are required; the stored "mtime" and "ctime" fill the
  // nanosecond fields.
  CheckedFile file;
  json::ObjectReader reader("struct CheckedFile");
  reader.required("path", file.path)
      .required("device", file.device)
      .required("inode", file.inode)
      .required("size", file.size)
      .required("mtime", file.mtime_ns)
      .required("ctime", file.ctime_ns);
  if (auto read = reader.read(node); !read) return std::unexpected(std::move(read.error()));
  return file;
}

namespace {

// The record's fields but its tag, in the file's member order.
json::Value moved_source_value(const MovedSource& source) {
  // This value is both the stored body and the text the tag is computed over, so a member added
  // here changes the tag of every record that has it.
  json::Value record = json::Value::object();
  record["source"] = source.path.native();
  record["parentDevice"] = source.parent_device;
  record["parentInode"] = source.parent_inode;
  record["private"] = source.private_folder;
  json::Value owners = json::Value::array();
  for (const MovedOwner& owner : source.owners) {
    json::Value item = json::Value::object();
    item["path"] = owner.path;
    item["device"] = owner.device;
    item["inode"] = owner.inode;
    item["uid"] = owner.uid;
    item["gid"] = owner.gid;
    item["mode"] = owner.mode;
    owners.push_back(std::move(item));
  }
  record["owners"] = std::move(owners);
  record["takenOver"] = source.taken_over;
  // Only when false: the tags of records written before the member stay
  // valid.
  if (!source.checked) record["checked"] = false;
  // The member is written only when the optional holds a value. An absent list and an empty one
  // therefore stay distinct: the empty one is written as "[]".
  if (source.checked_files) {
    json::Value files = json::Value::array();
    for (const CheckedFile& file : *source.checked_files) {
      json::Value item = json::Value::object();
      item["path"] = file.path;
      item["device"] = file.device;
      item["inode"] = file.inode;
      item["size"] = file.size;
      item["mtime"] = file.mtime_ns;
      item["ctime"] = file.ctime_ns;
      files.push_back(std::move(item));
    }
    record["checkedFiles"] = std::move(files);
  }
  return record;
}

// A relative path of plain names ("" for the root).
bool is_plain_relative(std::string_view path) {
  // Each name is split at '/', and the loop runs while from <= size so that a trailing slash
  // yields a final empty name. For example, "a/b" passes, while "a/", "/a", "a//b" and "a/../b"
  // all fail.
  if (path.empty()) return true;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(from, end - from);
    if (name.empty() || name == "." || name == "..") return false;
    from = end + 1;
  }
  return true;
}

}  // namespace

std::string encode_moved_source(const MovedSource& source) {
  json::Value record = moved_source_value(source);
  if (source.tag) record["tag"] = *source.tag;
  // If write_compact fails, the result is an empty string, which write_moved_source treats as a
  // failure.
  return json::write_compact(record).value_or(std::string());
}

std::optional<MovedSource> parse_moved_source(std::string_view text) {
  MovedSource out;
  std::string path;
  auto document = json::parse_document(text);
  if (!document) return std::nullopt;
  json::ObjectReader reader("struct MovedSource");
  // Only the three source fields are required. Optional members that are absent keep MovedSource's
  // defaults, so a record without "checked" reads back with whatever that default is.
  reader.required("source", path)
      .required("parentDevice", out.parent_device)
      .required("parentInode", out.parent_inode)
      .optional("private", out.private_folder)
      .optional("owners", out.owners)
      .optional("takenOver", out.taken_over)
      .optional("checked", out.checked)
      .optional("checkedFiles", out.checked_files)
      .optional("tag", out.tag);
  if (!reader.read(json::Node(*document))) return std::nullopt;
  const fs::path source(path);
  // The source must be an absolute, already-normal path with a file name, and it must not be the
  // root. "/m/a" passes, but "/m/a/" (no file name) and "/m/../a" (not normal) are rejected, as is
  // a parent inode of 0.
  if (!text::is_valid_utf8(path) || path.find('\0') != std::string::npos || !source.is_absolute() ||
      source.lexically_normal() != source || !source.has_filename() || source.parent_path() == source ||
      out.parent_inode == 0) {
    return std::nullopt;
  }
  for (const MovedOwner& owner : out.owners) {
    if (!text::is_valid_utf8(owner.path) || owner.path.find('\0') != std::string::npos ||
        !is_plain_relative(owner.path)) {
      return std::nullopt;
    }
  }
  // Checked files must name something below the root, so an empty path is refused here. Owners, by
  // contrast, may have an empty path, because that entry stands for the moved folder itself.
  for (const CheckedFile& file : out.checked_files.value_or(std::vector<CheckedFile>{})) {
    if (file.path.empty() || !text::is_valid_utf8(file.path) || file.path.find('\0') != std::string::npos ||
        !is_plain_relative(file.path)) {
      return std::nullopt;
    }
  }
  out.path = source;
  return out;
}

// The result is nullopt when the worker has no key, when encoding fails, or when the HMAC comes
// back empty. The tag member itself is never part of the signed text, because moved_source_value
// omits it.
std::optional<std::string> moved_source_tag(const MovedSource& source, std::string_view place_name) {
  const auto key = weights::marker_key();
  if (!key) return std::nullopt;
  // The place's name, by its length first, then the canonical text of the
  // fields: one text for each pair, whatever the names hold.
  auto fields = json::write_compact(moved_source_value(source));
  if (!fields) return std::nullopt;
  // The length prefix fixes where the place name ends. For a place named "ab" the text reads
  // "…\n2:ab\n{fields}", so a name that contains a newline cannot be mistaken for part of the
  // fields.
  const std::string signed_text = "mrvn moved source\n" + std::to_string(place_name.size()) + ":" +
                                  std::string(place_name) + "\n" + *fields;
  const std::string mac =
      hmac_sha256(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), signed_text);
  if (mac.empty()) return std::nullopt;
  // The 32-byte HMAC-SHA256 becomes 64 lowercase hex characters, which read_trusted_moved_source
  // compares in constant time.
  return text::hex_lower(std::span(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

// Writes `record` (tagged for its place when the worker has a key) whole
// and flushed before its name: a kill or a power loss leaves the former
// record or this one. Its directory is not flushed here: for a new record
// the rename of the source into the staging place comes after it in that
// directory, and the move's publication flushes them both.
ImportResult<void> moved_internal::write_moved_source(const fs::path& staging, MovedSource& record) {
  auto path = moved_source_record_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  // The tag binds the record to this staging name, so the same record placed beside another
  // staging directory fails verification. Without a key, the tag is cleared and the record is
  // written untagged.
  record.tag = moved_source_tag(record, staging.filename().native());
  const std::string text = encode_moved_source(record);
  // Re-parsing the text and requiring equality rejects any record that parse_moved_source would
  // later refuse, such as a relative source path or a non-UTF-8 owner path, before anything
  // reaches the disk.
  if (text.empty() || parse_moved_source(text) != record) {
    return std::unexpected(fail("record move source: " + display_path(record.path) + " cannot be recorded"));
  }
  // The directory is opened once, and both the temporary and the final name are resolved through
  // this descriptor, so the rename stays inside a single directory.
  UniqueFd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fail("record move source: " + system_error_text(errno)));
  const std::string name = path->filename().string();
  auto temporary = files::create_unique_temporary(dir.get(), name, 0600);
  if (!temporary) return std::unexpected(fail("record move source: " + temporary.error().to_string()));
  IoResult<void> written = files::write_all(temporary->fd.get(), text);
  if (written) written = files::fsync_fd(temporary->fd.get());
  if (written && ::renameat(dir.get(), temporary->name.c_str(), dir.get(), name.c_str()) != 0) {
    written = std::unexpected(IoError::last_os_error());
  }
  // On any failure the temporary is removed, and whatever record was there before stays in place.
  if (!written) {
    ::unlinkat(dir.get(), temporary->name.c_str(), 0);
    return std::unexpected(fail("record move source: " + written.error().to_string()));
  }
  return {};
}

namespace {

// The record of `source` whose parent is `parent` and whose moved
// directory is `self`, untagged.
ImportResult<MovedSource> moved_source_of(const fs::path& source, files::FileId parent, const struct stat& self,
                                          bool private_folder) {
  // Only a directory can be recorded, and lstat in moved_source_now means a symlink at the tree
  // fails this test.
  if (!S_ISDIR(self.st_mode)) return std::unexpected(fail("record move source: " + display_path(source) + " is not a folder"));
  MovedSource record;
  record.path = source;
  record.parent_device = parent.device;
  record.parent_inode = parent.inode;
  record.private_folder = private_folder;
  // The first owner has an empty path and stands for the moved folder itself, which
  // read_trusted_moved_source requires. Masking with 07777 keeps the permission, set-id and sticky
  // bits and drops the file type.
  record.owners.push_back(MovedOwner{{}, static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino),
                                     self.st_uid, self.st_gid, self.st_mode & 07777});
  return record;
}

}  // namespace

ImportResult<MovedSource> moved_source_now(const fs::path& source, const fs::path& tree, bool private_folder) {
  // The parent as a put-back reaches it: from "/", no link followed.
  auto parent = files::open_from_root(source.parent_path(), O_PATH | O_DIRECTORY);
  struct stat parent_st {};
  struct stat self {};
  if (!parent) return std::unexpected(fail("record move source: " + system_error_text(parent.error())));
  if (::fstat(parent->get(), &parent_st) != 0 || ::lstat(tree.c_str(), &self) != 0) {
    return std::unexpected(fail("record move source: " + system_error_text(errno)));
  }
  return moved_source_of(source, files::file_id_of(parent_st), self, private_folder);
}

ImportResult<MovedSource> record_moved_source(const fs::path& staging, const fs::path& source,
                                              const files::CheckedPlace& place, bool private_folder, bool checked) {
  // The place's directory identity and entry stat come from the caller's check, so no stat is
  // taken again here.
  auto record = moved_source_of(source, place.dir_id, place.entry, private_folder);
  if (!record) return record;
  record->checked = checked;
  if (auto written = write_moved_source(staging, *record); !written) return std::unexpected(std::move(written.error()));
  return record;
}

ImportResult<void> mark_moved_source_checked(const fs::path& staging, const MovedTree& tree) {
  auto record = read_trusted_moved_source(staging);
  // A record the worker cannot vouch for (it has no key) stays as it is:
  // a start leaves its place alone either way.
  if (!record || (record->checked && record->checked_files)) return {};
  record->checked = true;
  std::vector<CheckedFile> files;
  for (const MovedEntry& entry : tree.entries) {
    // Only files marked for renewal are listed, since those are the ones another owner could still
    // write; hold_moved_tree_to_check later compares them against the tree.
    if (entry.kind != MovedEntry::Kind::File || !entry.renew) continue;
    files.push_back(CheckedFile{entry.relative_path, entry.device, entry.inode, entry.size, entry.mtime_ns,
                                entry.ctime_ns});
  }
  record->checked_files = std::move(files);
  return write_moved_source(staging, *record);
}

std::expected<MovedSource, std::string> read_trusted_moved_source(const fs::path& staging) {
  auto path = moved_source_record_path(staging);
  if (!path) return std::unexpected(path.error().text());
  // Reading is capped at 1 << 24 bytes, which is 16 MiB.
  auto text = files::read_small_regular_file(*path, 1 << 24);
  if (!text) return std::unexpected("its move record cannot be read: " + text.error().to_string());
  auto record = parse_moved_source(*text);
  // The checks run in order: parse, a tag is present, a key exists, and the tag matches. Only then
  // is the content inspected, so the owner check below runs only on a verified record.
  if (!record) return std::unexpected(std::string("its move record is not one"));
  if (!record->tag) return std::unexpected(std::string("its move record carries no tag of this worker"));
  const auto expected = moved_source_tag(*record, staging.filename().native());
  if (!expected) return std::unexpected(std::string("the worker has no key to check its move record"));
  if (!constant_time_eq(*expected, *record->tag)) {
    return std::unexpected(std::string("its move record carries no tag of this worker"));
  }
  // A verified record must still lead with the moved folder itself, with an empty path and a
  // nonzero inode, because OwnerRecord::open and the restore path read owners.front().
  if (record->owners.empty() || !record->owners.front().path.empty() || record->owners.front().inode == 0) {
    return std::unexpected(std::string("its move record names no moved folder"));
  }
  return std::move(*record);
}

void forget_moved_source(const fs::path& staging) {
  // Errors are ignored: an invalid staging name or a record that is already gone leaves nothing to
  // do.
  if (auto path = moved_source_record_path(staging)) ::unlink(path->c_str());
}

}  // namespace mrvn::model_import
