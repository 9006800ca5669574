// Reading JSON text.
//
// The rules are strict: exactly one value, white space around it allowed,
// nothing after it, no byte-order mark, at most 128 levels of nesting,
// numbers within the range of a double. Errors end with
// " at line L column C" (line from 1, column = bytes read on that line).
#pragma once

#include <memory>
#include <string_view>

#include "json/value.hpp"

namespace mrvn::json {

/// Parses `text` into a value. A member given twice in one object keeps
/// its first position and its last value.
[[nodiscard]] Result<Value> parse(std::string_view text);

/// Keys given more than once in objects of a parsed text, by the path of
/// the object from the root.
class DuplicateKeys {
 public:
  bool empty() const { return entries_.empty(); }
  /// Whether `key` occurs more than once in the object at `object_path`.
  bool contains(const std::vector<PathStep>& object_path, std::string_view key) const;
  void add(std::vector<PathStep> object_path, std::string_view key);
  /// Forgets the objects at `path` and below it (a value being replaced).
  void forget_under(const std::vector<PathStep>& path);

 private:
  struct Entry {
    std::vector<PathStep> path;
    std::string key;
  };
  std::vector<Entry> entries_;
};

/// A parsed text together with what strict decoders need from it: the keys
/// given twice (collapsed in the value) and the text for error positions.
class Document {
 public:
  const Value& root() const { return root_; }
  Value& root() { return root_; }
  const DuplicateKeys& duplicates() const { return duplicates_; }
  std::string_view text() const { return text_; }

  /// `error` with " at line L column C" added for its site.
  Error locate(const Error& error) const;

 private:
  friend Result<Document> parse_document(std::string_view text);
  Value root_;
  DuplicateKeys duplicates_;
  std::string_view text_;
};

/// Parses `text` (which must outlive the document) keeping track of keys
/// given twice.
[[nodiscard]] Result<Document> parse_document(std::string_view text);

/// The line and column after `offset` bytes of `text`.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_at(std::string_view text, std::size_t offset);

}  // namespace mrvn::json
