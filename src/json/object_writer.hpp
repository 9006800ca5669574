// Writing a record member by member: the counterpart of ObjectReader.
//
//   json::Value v = json::ObjectWriter()
//                       .required("nodeId", r.nodeId)
//                       .optional("dataHost", r.dataHost)      // left out when none
//                       .nullable("parentGpuUuid", r.parent)   // null when none
//                       .take();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace mrvn::json {

/// A JSON object whose members keep the order in which they are written; a
/// key written twice keeps its first place and takes the later value.
class ObjectWriter {
 public:
  /// A member that is always written.
  template <class T>
  ObjectWriter& required(std::string_view key, T&& value) {
    object_[std::string(key)] = std::forward<T>(value);
    return *this;
  }
  /// A member left out when `value` is none.
  template <class T>
  ObjectWriter& optional(std::string_view key, const std::optional<T>& value) {
    if (value) object_[std::string(key)] = *value;
    return *this;
  }
  /// A member written as null when `value` is none.
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& value) {
    if (value) {
      object_[std::string(key)] = *value;
    } else {
      object_[std::string(key)] = nullptr;
    }
    return *this;
  }

  /// The object written so far; the writer is left empty.
  [[nodiscard]] Value take() { return std::exchange(object_, Value::object()); }

 private:
  Value object_ = Value::object();
};

/// Appends `key` to `object` (null becomes an empty object) without
/// searching its members: for keys the caller knows to be new, such as a
/// map's. `operator[]` searches every member first, which makes building a
/// large object key by key quadratic.
inline void append_new_member(Value& object, std::string key, Value value) {
  if (object.is_null()) object = Value::object();
  static_cast<Object::Container&>(object.get_ref<Object&>()).emplace_back(std::move(key), std::move(value));
}

}  // namespace mrvn::json
