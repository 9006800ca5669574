// The bytes of request bodies the engine relay holds in memory at once,
// across all connections. A body is read only while its bytes fit; a
// request whose body does not fit is refused as busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace mrvn::gateway {

/// Twice the largest body: two of them may be read at once.
inline constexpr std::uint64_t kRelayBodyBudget = 2 * 67108864;

class RelayBodyBudget {
 public:
  /// The bytes one request holds, given back when it ends.
  class [[nodiscard]] Hold {
   public:
    explicit Hold(RelayBodyBudget& budget) : budget_(&budget) {}
    Hold(Hold&& other) noexcept : budget_(other.budget_), held_(other.held_) { other.held_ = 0; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    /// Holds `total` bytes in all (more than now, or nothing changes);
    /// false, holding what it held, when the budget has no room for them.
    [[nodiscard]] bool grow_to(std::uint64_t total);
    /// Gives back everything held.
    void release();
    std::uint64_t held() const { return held_; }

   private:
    RelayBodyBudget* budget_;
    std::uint64_t held_ = 0;
  };

  explicit RelayBodyBudget(std::uint64_t limit = kRelayBodyBudget) : limit_(limit) {}
  RelayBodyBudget(const RelayBodyBudget&) = delete;
  RelayBodyBudget& operator=(const RelayBodyBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  /// Bytes held by all requests.
  std::uint64_t in_use() const { return used_.load(std::memory_order_acquire); }

 private:
  bool try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

using RelayBodyBudgetPtr = std::shared_ptr<RelayBodyBudget>;

}  // namespace mrvn::gateway
