// Holds an executor busy (a strand: its turn) from a handler posted to it,
// as a long step of another task would, until released or destroyed.
#pragma once

#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace mrvn::testing {

class ExecutorHold {
 public:
  /// Returns once the posted handler runs on `ex`.
  explicit ExecutorHold(const boost::asio::any_io_executor& ex) : released_(release_.get_future().share()) {
    auto held = holding_.get_future();
    boost::asio::post(ex, [this, released = released_] {
      holding_.set_value();
      released.wait();
    });
    held.wait();
  }
  ExecutorHold(const ExecutorHold&) = delete;
  ExecutorHold& operator=(const ExecutorHold&) = delete;
  ~ExecutorHold() { release(); }

  void release() {
    if (released_once_) return;
    released_once_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool released_once_ = false;
};

}  // namespace mrvn::testing
