#include "json/parse.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <compare>
#include <optional>
#include <set>
#include <string_view>

namespace mrvn::json {
namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A character iterator that publishes how far nlohmann's lexer has read, so
// that SAX events can be tied to a byte offset.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

// Offsets of SAX events: the bytes the lexer has read. After a number the
// lexer has also read the character that ended it; numbers always end in a
// digit, which tells the two cases apart.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text), mark_(text.data()) {}

  CountingIterator first() { return {text_.data(), &mark_}; }
  CountingIterator last() { return {text_.data() + text_.size(), &mark_}; }

  std::size_t offset() const { return static_cast<std::size_t>(mark_ - text_.data()); }
  std::size_t number_end() const {
    auto off = offset();
    if (off > 0 && (text_[off - 1] < '0' || text_[off - 1] > '9')) --off;
    return off;
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  const char* mark_;
};

std::string at_position(std::string message, std::string_view text, std::size_t offset) {
  const auto pos = position_at(text, offset);
  message += " at line ";
  message += std::to_string(pos.line);
  message += " column ";
  message += std::to_string(pos.column);
  return message;
}

// nlohmann's parse error text without its own prefix and position.
std::string parse_error_text(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (auto col = what.find("column "); col != std::string_view::npos) {
    if (auto sep = what.find(": ", col); sep != std::string_view::npos) return std::string(what.substr(sep + 2));
  }
  if (auto sep = what.find("] "); sep != std::string_view::npos) return std::string(what.substr(sep + 2));
  return std::string(what);
}

// (Object's operator[] looks members up by key.)
const std::string& member_key(const Object& object, std::size_t i) {
  return (object.begin() + static_cast<std::ptrdiff_t>(i))->first;
}
const Value& member_value(const Object& object, std::size_t i) {
  return (object.begin() + static_cast<std::ptrdiff_t>(i))->second;
}

// The members of one object being built, by key, once it is large enough
// for a linear search to cost more than hashing: an open-addressing table
// of member indexes (the keys stay in the object), kept at most half full.
class MemberIndex {
 public:
  explicit MemberIndex(const Object* object) : object_(object), slots_(64, kEmpty) {}

  // Adds the last member of the object; the index of an earlier member with
  // the same key when there is one (the last member is then not added).
  std::optional<std::size_t> add_last(std::size_t last) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::string& key = member_key(*object_, last);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = last;
        ++count_;
        return std::nullopt;
      }
      if (member_key(*object_, slots_[i]) == key) return slots_[i];
    }
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  void grow() {
    std::vector<std::size_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::size_t member : old) {
      if (member == kEmpty) continue;
      std::size_t i = std::hash<std::string_view>{}(member_key(*object_, member)) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = member;
    }
  }

  const Object* object_;
  std::vector<std::size_t> slots_;
  std::size_t count_ = 0;
};

// Objects up to this size are searched member by member.
constexpr std::size_t kLinearSearchLimit = 16;

// Builds the value tree from SAX events, collapsing members given twice
// and remembering them. Each member is looked up once, by hash in large
// objects, so the cost stays linear in the size of the text.
class TreeBuilder {
 public:
  TreeBuilder(Cursor& cursor, DuplicateKeys* duplicates) : cursor_(cursor), duplicates_(duplicates) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool b) { return put(Value(b)) != nullptr; }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)) != nullptr; }
  bool number_float(Value::number_float_t n, const Value::string_t&) {
    if (!std::isfinite(n)) return fail("number out of range", cursor_.number_end());
    return put(Value(n)) != nullptr;
  }
  bool string(Value::string_t& s) { return put(Value(std::move(s))) != nullptr; }
  bool binary(Value::binary_t&) { return fail("unexpected binary value", cursor_.offset()); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    Frame& frame = stack_.back();
    auto& object = frame.value->get_ref<Object&>();
    std::optional<std::size_t> earlier;
    if (frame.index) {
      object.emplace_back(std::move(k), Value());
      earlier = frame.index->add_last(object.size() - 1);
      if (earlier) {
        if (duplicates_ != nullptr) k = object.back().first;
        object.pop_back();
      }
    } else {
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (member_key(object, i) == k) {
          earlier = i;
          break;
        }
      }
      if (!earlier) {
        object.emplace_back(std::move(k), Value());
        if (object.size() > kLinearSearchLimit) {
          frame.index.emplace(&object);
          for (std::size_t i = 0; i < object.size(); ++i) (void)frame.index->add_last(i);
        }
      }
    }
    if (earlier) {
      if (duplicates_ != nullptr) {
        auto path = open_path();
        repeated_.insert(Repeated{path, k});
        // The value being replaced takes its own repeated keys along.
        if (member_value(object, *earlier).is_structured()) {
          path.emplace_back(k);
          forget_under(path);
        }
      }
      slot_index_ = *earlier;
    } else {
      slot_index_ = object.size() - 1;
    }
    slot_ = &(object.begin() + static_cast<std::ptrdiff_t>(slot_index_))->second;
    *slot_ = Value();
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(parse_error_text(ex), position);
  }

  Value take_root() { return std::move(root_); }
  std::optional<Error> take_error() { return std::move(error_); }
  // Hands the repeated keys over to the document's record.
  void take_repeated() {
    for (auto& r : repeated_) duplicates_->add(r.path, r.key);
    repeated_.clear();
  }

 private:
  // A repeated key, ordered by path, then key: the entries at and below a
  // path sort together, so forgetting them is one range.
  struct Repeated {
    std::vector<PathStep> path;
    std::string key;
    friend auto operator<=>(const Repeated&, const Repeated&) = default;
  };

  void forget_under(const std::vector<PathStep>& path) {
    auto it = repeated_.lower_bound(Repeated{path, std::string()});
    while (it != repeated_.end() && it->path.size() >= path.size() &&
           std::equal(path.begin(), path.end(), it->path.begin())) {
      it = repeated_.erase(it);
    }
  }

  struct Frame {
    Value* value;
    // The step from the parent to this container (tracked for documents).
    PathStep step;
    std::optional<MemberIndex> index;
  };

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", cursor_.offset());
    PathStep step;
    if (duplicates_ != nullptr && !stack_.empty()) step = next_step();
    Value* v = put(std::move(container));
    stack_.push_back(Frame{v, std::move(step), std::nullopt});
    return true;
  }

  // The step to the value about to be put into the innermost container.
  PathStep next_step() const {
    const Value* top = stack_.back().value;
    if (top->is_array()) return PathStep(top->get_ref<const Array&>().size());
    return PathStep(member_key(top->get_ref<const Object&>(), slot_index_));
  }

  Value* put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back().value;
    if (top->is_array()) {
      auto& array = top->get_ref<Array&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  // The path of the innermost open container.
  std::vector<PathStep> open_path() const {
    std::vector<PathStep> path;
    path.reserve(stack_.size());
    for (std::size_t i = 1; i < stack_.size(); ++i) path.push_back(stack_[i].step);
    return path;
  }

  bool fail(std::string message, std::size_t offset) {
    if (!error_) error_ = Error(at_position(std::move(message), cursor_.text(), offset));
    return false;
  }

  Cursor& cursor_;
  DuplicateKeys* duplicates_;
  Value root_;
  std::vector<Frame> stack_;
  Value* slot_ = nullptr;
  std::size_t slot_index_ = 0;
  std::optional<Error> error_;
  std::set<Repeated> repeated_;
};

Result<Value> parse_into(std::string_view text, DuplicateKeys* duplicates) {
  if (text.starts_with(kBom)) return std::unexpected(Error("expected value at line 1 column 1"));
  Cursor cursor(text);
  TreeBuilder builder(cursor, duplicates);
  const bool ok = Value::sax_parse(cursor.first(), cursor.last(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(Error(at_position("invalid JSON", text, text.size())));
  if (duplicates != nullptr) builder.take_repeated();
  return builder.take_root();
}

bool step_matches(const PathStep& step, bool object, std::string_view key, std::size_t index) {
  if (object) {
    const auto* k = std::get_if<std::string>(&step);
    return k != nullptr && *k == key;
  }
  const auto* i = std::get_if<std::size_t>(&step);
  return i != nullptr && *i == index;
}

// Replays the SAX events of a valid text to find the byte offset of an
// error site. Every match is recorded and the last one kept: a member given
// twice is represented by its last occurrence.
class SiteLocator {
 public:
  SiteLocator(Cursor& cursor, const ErrorSite& site) : cursor_(cursor), site_(site) {}

  bool null() { return scalar(cursor_.offset()); }
  bool boolean(bool) { return scalar(cursor_.offset()); }
  bool number_integer(Value::number_integer_t) { return scalar(cursor_.number_end()); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(cursor_.number_end()); }
  bool number_float(Value::number_float_t, const Value::string_t&) { return scalar(cursor_.number_end()); }
  bool string(Value::string_t&) { return scalar(cursor_.offset()); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Value::string_t& k) {
    Frame& f = frames_.back();
    f.key = k;
    if (site_.point == ErrorSite::Point::Key && f.on_path && frames_.size() == site_.path.size() &&
        step_matches(site_.path.back(), true, k, 0)) {
      ++f.key_count;
      if (site_.occurrence == 0 || f.key_count == site_.occurrence) found_ = cursor_.offset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::size_t> found() const { return found_; }

 private:
  struct Frame {
    bool object;
    bool on_path;
    bool exact;
    std::string key;
    std::size_t next_index = 0;
    std::size_t key_count = 0;
  };

  // Whether the value that starts now lies on the site's path.
  bool begin_value() {
    if (frames_.empty()) return true;
    Frame& f = frames_.back();
    const std::size_t depth = frames_.size() - 1;
    bool on = f.on_path && depth < site_.path.size() && step_matches(site_.path[depth], f.object, f.key, f.next_index);
    if (!f.object) ++f.next_index;
    return on;
  }
  bool exact(bool on_path) const { return on_path && frames_.size() == site_.path.size(); }

  bool scalar(std::size_t offset) {
    const bool on = begin_value();
    if (exact(on) && site_.point == ErrorSite::Point::Value) found_ = offset;
    return true;
  }
  bool open(bool object) {
    const bool on = begin_value();
    const bool ex = exact(on);
    if (ex && site_.point == ErrorSite::Point::Value) found_ = cursor_.offset();
    frames_.push_back(Frame{object, on, ex, {}, 0, 0});
    return true;
  }
  bool close() {
    if (frames_.back().exact && site_.point == ErrorSite::Point::End) found_ = cursor_.offset();
    frames_.pop_back();
    return true;
  }

  Cursor& cursor_;
  const ErrorSite& site_;
  std::vector<Frame> frames_;
  std::optional<std::size_t> found_;
};

}  // namespace

TextPosition position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

bool DuplicateKeys::contains(const std::vector<PathStep>& object_path, std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key && e.path == object_path) return true;
  }
  return false;
}

void DuplicateKeys::add(std::vector<PathStep> object_path, std::string_view key) {
  entries_.push_back(Entry{std::move(object_path), std::string(key)});
}

void DuplicateKeys::forget_under(const std::vector<PathStep>& path) {
  std::erase_if(entries_, [&path](const Entry& e) {
    return e.path.size() >= path.size() && std::equal(path.begin(), path.end(), e.path.begin());
  });
}

Result<Value> parse(std::string_view text) { return parse_into(text, nullptr); }

Result<Document> parse_document(std::string_view text) {
  Document doc;
  auto root = parse_into(text, &doc.duplicates_);
  if (!root) return std::unexpected(std::move(root.error()));
  doc.root_ = std::move(*root);
  doc.text_ = text;
  return doc;
}

Error Document::locate(const Error& error) const {
  if (error.site().point == ErrorSite::Point::None) return error;
  Cursor cursor(text_);
  SiteLocator locator(cursor, error.site());
  (void)Value::sax_parse(cursor.first(), cursor.last(), &locator, nlohmann::json::input_format_t::json, true, false);
  const auto offset = locator.found().value_or(text_.size());
  return Error(at_position(error.message(), text_, offset), error.site());
}

}  // namespace mrvn::json
