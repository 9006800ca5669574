/*
 * Implements JSON decoding. Node wraps a value with its parent, key or index and a shared
 * duplicate-key record, and builds error sites from its path. The detail readers check scalar
 * types and ranges. ObjectReader binds declared fields to outputs and reads an object by key or,
 * when enabled, an array by position. The union helpers map a string or tagged object to the index
 * of a listed choice. Each failure is an Error with a message and a site of kind Value, Key or End
 * plus the step path from the root.
 */
#include "json/decode.hpp"

#include <algorithm>
#include <cmath>

namespace mrvn::json {
namespace {

// Wraps a key or word in backticks for messages, e.g. "unknown field `x`".
std::string backquoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

}  // namespace

// ---- Node ------------------------------------------------------------------

bool Node::duplicated(std::string_view key) const {
  // A node with no duplicate record, an empty record, or a value that is not an object never
  // reports a duplicate.
  if (duplicates_ == nullptr || duplicates_->empty() || !value_->is_object()) return false;
  return duplicates_->contains(path(), key);
}

std::vector<PathStep> Node::path() const {
  std::vector<PathStep> steps;
  // Walks up to the root, collecting each step's index or key, then reverses; root, then key "a",
  // then element 2 gives [a, 2].
  for (const Node* n = this; n->parent_ != nullptr; n = n->parent_) {
    if (n->is_element_) {
      steps.emplace_back(n->index_);
    } else {
      steps.emplace_back(std::string(n->key_));
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

Error Node::error(std::string message) const {
  // Points at the value itself; occurrence stays 0.
  return Error(std::move(message), ErrorSite{ErrorSite::Point::Value, path(), 0});
}

Error Node::error_at_key(std::string_view key, std::string message, std::size_t occurrence) const {
  auto steps = path();
  // The key is appended as a final step so the site names the member, not its object.
  steps.emplace_back(std::string(key));
  return Error(std::move(message), ErrorSite{ErrorSite::Point::Key, std::move(steps), occurrence});
}

Error Node::error_at_end(std::string message) const {
  return Error(std::move(message), ErrorSite{ErrorSite::Point::End, path(), 0});
}

Error Node::invalid_type(std::string_view expected) const {
  // Type mismatch, such as a number where a string is expected; invalid_value covers the right
  // type outside the allowed range.
  std::string m = "invalid type: ";
  m += describe_found(*value_);
  m += ", expected ";
  m += expected;
  return error(std::move(m));
}

Error Node::invalid_value(std::string_view expected) const {
  std::string m = "invalid value: ";
  m += describe_found(*value_);
  m += ", expected ";
  m += expected;
  return error(std::move(m));
}

// ---- scalars ---------------------------------------------------------------

namespace detail {

Result<bool> read_bool(const Node& node) {
  if (!node.value().is_boolean()) return std::unexpected(node.invalid_type("a boolean"));
  return node.value().get<bool>();
}

Result<std::string> read_string(const Node& node) {
  if (!node.value().is_string()) return std::unexpected(node.invalid_type("a string"));
  return node.value().get_ref<const std::string&>();
}

Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view name) {
  const auto& v = node.value();
  // Accepts both unsigned and signed integer storage; with max 255, 300 and -1 are invalid values,
  // while 2.5 or "3" are invalid types.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(node.invalid_value(name));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(node.invalid_value(name));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(node.invalid_type(name));
}

Result<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name) {
  const auto& v = node.value();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // An unsigned above max, e.g. 2^63 against a max of INT64_MAX, is an invalid value rather than
    // a wrapped negative.
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(node.invalid_value(name));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(node.invalid_value(name));
    return n;
  }
  return std::unexpected(node.invalid_type(name));
}

Result<double> read_double(const Node& node) {
  const auto& v = node.value();
  // Any number is accepted, integers included, and converted to double.
  if (!v.is_number()) return std::unexpected(node.invalid_type("f64"));
  return v.get<double>();
}

}  // namespace detail

// ---- records ---------------------------------------------------------------

ObjectReader& ObjectReader::alias(std::string_view alias, std::string_view key) {
  for (auto& f : fields_) {
    // Every field with this key gets the alias; find then matches either name.
    if (f.key == key) f.alias = alias;
  }
  return *this;
}

ObjectReader& ObjectReader::skip(std::string_view key) {
  // A skip entry has no reader or output; find still matches it, so the key counts as known and is
  // neither reported nor read.
  fields_.push_back(Field{key, {}, false, true, false, nullptr, nullptr});
  return *this;
}

ObjectReader::Field* ObjectReader::find(std::string_view key) {
  for (auto& f : fields_) {
    // First match wins, searching in declaration order.
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return &f;
  }
  return nullptr;
}

std::string ObjectReader::unknown_field_message(std::string_view key) const {
  std::vector<std::string_view> known;
  for (const auto& f : fields_) {
    // Skipped keys are left out of the list of expected fields.
    if (!f.skipped) known.push_back(f.key);
  }
  std::string m = "unknown field ";
  m += backquoted(key);
  if (known.empty()) {
    m += ", there are no fields";
  } else {
    m += ", expected ";
    m += describe_choices(known);
  }
  return m;
}

Result<void> ObjectReader::read(const Node& node) {
  // An object is always accepted; an array only when array form was enabled, otherwise the type
  // error names expecting_.
  if (node.value().is_object()) return read_object(node);
  if (array_form_ && node.value().is_array()) return read_array(node);
  return std::unexpected(node.invalid_type(expecting_));
}

Result<void> ObjectReader::read_object(const Node& node) {
  for (const auto& [key, v] : node.value().get_ref<const Object&>()) {
    Field* f = find(key);
    if (f == nullptr) {
      // With refusal off, unknown keys are passed over silently.
      if (refuse_unknown_) return std::unexpected(node.error_at_key(key, unknown_field_message(key), 1));
      continue;
    }
    if (f->skipped) continue;
    // seen catches a field reached twice through its key and its alias; the node's duplicate
    // record catches a key repeated in the text.
    if (refuse_duplicates_ && (f->seen || node.duplicated(key))) {
      return std::unexpected(node.error_at_key(key, "duplicate field " + backquoted(f->key), f->seen ? 0 : 2));
    }
    f->seen = true;
    if (auto ok = f->read(node.member(key, v), f->out); !ok) return ok;
  }
  // Checked after all members, so the first unseen required field in declaration order is the one
  // named.
  for (const auto& f : fields_) {
    if (f.required && !f.seen) return std::unexpected(node.error_at_end("missing field " + backquoted(f.key)));
  }
  return {};
}

Result<void> ObjectReader::read_array(const Node& node) {
  const auto& array = node.value().get_ref<const Array&>();
  std::size_t declared = 0;
  // Counts the positional fields, used only in the length message.
  for (const auto& f : fields_) declared += f.skipped ? 0 : 1;
  std::size_t index = 0;
  for (auto& f : fields_) {
    if (f.skipped) continue;
    if (index < array.size()) {
      if (auto ok = f.read(node.element(index, array[index]), f.out); !ok) return ok;
      f.seen = true;
      ++index;
    } else if (f.required) {
      return std::unexpected(node.error_at_end("invalid length " + std::to_string(array.size()) + ", expected " +
                                               std::string(expecting_) + " with " + std::to_string(declared) +
                                               (declared == 1 ? " element" : " elements")));
    }
  }
  // Surplus elements are an error; 8 against 7 fields gives "invalid length 8, expected fewer
  // elements in array".
  if (index < array.size()) {
    return std::unexpected(
        node.error_at_end("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array"));
  }
  return {};
}

// ---- unions ----------------------------------------------------------------

Result<std::size_t> read_choice(const Node& node, std::initializer_list<std::string_view> choices) {
  // Returns the position of the word among the choices, e.g. "b" in {"a","b"} gives 1.
  if (!node.value().is_string()) return std::unexpected(node.invalid_type("variant identifier"));
  const auto& word = node.value().get_ref<const std::string&>();
  std::size_t i = 0;
  for (auto c : choices) {
    if (c == word) return i;
    ++i;
  }
  return std::unexpected(node.error("unknown variant " + backquoted(word) + ", expected " +
                                    describe_choices(std::vector<std::string_view>(choices))));
}

Result<std::size_t> read_tag(const Node& node, std::string_view key, std::initializer_list<std::string_view> choices,
                             std::string_view expecting) {
  if (!node.value().is_object()) return std::unexpected(node.invalid_type(expecting));
  const auto& object = node.value().get_ref<const Object&>();
  auto it = object.find(std::string(key));
  // The error points at the object's end, where a missing key would go.
  if (it == object.end()) return std::unexpected(node.error_at_end("missing field " + backquoted(key)));
  if (node.duplicated(key)) return std::unexpected(node.error_at_key(key, "duplicate field " + backquoted(key), 2));
  // The tag member's value is read as a choice word, with its own path for errors.
  return read_choice(node.member(it->first, it->second), choices);
}

Result<std::size_t> read_unit_variant(const Node& node, std::initializer_list<std::string_view> choices,
                                      bool other_allowed) {
  const std::string* word = nullptr;
  // Accepts "word" or {"word": null}; the object must hold exactly one key, and its value must be
  // null.
  if (node.value().is_string()) {
    word = &node.value().get_ref<const std::string&>();
  } else if (node.value().is_object()) {
    const auto& object = node.value().get_ref<const Object&>();
    if (object.size() != 1) return std::unexpected(node.invalid_value("map with a single key"));
    const auto& [key, inner] = *object.begin();
    if (!inner.is_null()) return std::unexpected(node.member(key, inner).invalid_type("unit variant"));
    word = &key;
  } else {
    return std::unexpected(node.invalid_type("string or map"));
  }
  std::size_t i = 0;
  for (auto c : choices) {
    if (c == *word) return i;
    ++i;
  }
  // An unlisted word with other_allowed yields one past the last index, e.g. 2 for {"x","y"}.
  if (other_allowed) return choices.size();
  return std::unexpected(node.error("unknown variant " + backquoted(*word) + ", expected " +
                                    describe_choices(std::vector<std::string_view>(choices))));
}

Error no_variant_matched(const Node& node, std::string_view name) {
  // Reported at the node itself, naming the union type.
  return node.error("data did not match any variant of untagged enum " + std::string(name));
}

}  // namespace mrvn::json
