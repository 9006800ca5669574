#include "runtime/detail/wait_list.hpp"

#include <vector>

namespace mrvn::rt::detail {

struct WaitRegistryCore {
  std::mutex mutex;
  std::list<std::weak_ptr<ContextWaiter>> waiters;
};

// One per execution context: the waiters whose coroutines run on it. Its
// shutdown is the first step of the context's destruction, while every
// other service still exists.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), core_(std::make_shared<WaitRegistryCore>()) {}

  const std::shared_ptr<WaitRegistryCore>& core() const noexcept { return core_; }

 private:
  void shutdown() override {
    // Destroying a coroutine may end others, and their ends may list new
    // waiters: repeat until none is left.
    for (;;) {
      std::vector<std::shared_ptr<ContextWaiter>> waiting;
      {
        std::lock_guard lock(core_->mutex);
        for (auto it = core_->waiters.begin(); it != core_->waiters.end();) {
          auto next = std::next(it);
          // An expired entry belongs to a waiter being destroyed, which
          // unlists itself.
          if (auto waiter = it->lock()) {
            waiter->listed_ = false;
            core_->waiters.erase(it);
            waiting.push_back(std::move(waiter));
          }
          it = next;
        }
      }
      if (waiting.empty()) return;
      for (auto& waiter : waiting) waiter->discard();
    }
  }

  std::shared_ptr<WaitRegistryCore> core_;
};

boost::asio::execution_context::id WaitRegistry::id;

void ContextWaiter::enlist(boost::asio::execution_context& ctx, const std::shared_ptr<ContextWaiter>& self) {
  std::shared_ptr<WaitRegistryCore> core = boost::asio::use_service<WaitRegistry>(ctx).core();
  std::lock_guard lock(core->mutex);
  self->pos_ = core->waiters.insert(core->waiters.end(), self);
  self->listed_ = true;
  self->registry_ = std::move(core);
}

ContextWaiter::~ContextWaiter() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  if (listed_) registry_->waiters.erase(pos_);
}

}  // namespace mrvn::rt::detail
