// Makes a blocking pool the process-wide one while it lives: a test that
// offloads work gets a pool of its own instead of starting the process-wide
// one, which would not survive into the forked children of other tests.
#pragma once

#include <cstddef>

#include "runtime/blocking_pool.hpp"

namespace mrvn::test {

class InstalledPool {
 public:
  explicit InstalledPool(rt::BlockingPool& pool) : previous_(rt::detail::install_blocking_pool(&pool)) {}
  ~InstalledPool() { rt::detail::install_blocking_pool(previous_); }
  InstalledPool(const InstalledPool&) = delete;
  InstalledPool& operator=(const InstalledPool&) = delete;

 private:
  rt::BlockingPool* previous_;
};

/// An own pool of `threads` threads, installed while it lives.
class OwnPool {
 public:
  explicit OwnPool(std::size_t threads = 8) : pool_(threads), installed_(pool_) {}

 private:
  rt::BlockingPool pool_;
  InstalledPool installed_;
};

}  // namespace mrvn::test
