// A shared object that a constructor or a settings struct cannot do
// without. It has no default: leaving it out of an aggregate does not
// compile, and a literal nullptr does not convert. A null pointer handed in
// at run time throws a Panic at the place that handed it.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <source_location>
#include <utility>

#include "lib/panic.hpp"

namespace mrvn {

template <class T>
class Required {
 public:
  template <class U>
    requires std::convertible_to<U*, T*>
  Required(std::shared_ptr<U> given, std::source_location where = std::source_location::current())
      : ptr_(std::move(given)) {
    if (!ptr_) throw Panic("a required shared object was given as null", where);
  }
  Required(std::nullptr_t) = delete;

  // A moved-from pointer would be null: moving copies.
  Required(const Required&) = default;
  Required& operator=(const Required&) = default;

  T* operator->() const { return ptr_.get(); }
  T& operator*() const { return *ptr_; }
  T* get() const { return ptr_.get(); }
  const std::shared_ptr<T>& shared() const { return ptr_; }
  operator const std::shared_ptr<T>&() const { return ptr_; }

 private:
  std::shared_ptr<T> ptr_;
};

}  // namespace mrvn
