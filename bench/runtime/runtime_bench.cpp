// Throughput of the runtime's building blocks: a channel with many
// producers, a Notify ping-pong between two tasks, an offload round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = mrvn::rt;
using namespace std::chrono_literals;

// Producers that find the channel full wait for room, so this capacity bounds the items in flight
// at any time.
constexpr std::size_t kCapacity = 2048;

rt::Runtime& bench_runtime() {
  // Shared by all rows: 4 worker threads for tasks and 4 for offloaded blocking work.
  static rt::Runtime runtime({.worker_threads = 4, .blocking_threads = 4});
  return runtime;
}

// try_send is the fast path; only a full channel leads to the awaited send, whose result is
// discarded.
asio::awaitable<void> produce(rt::Sender<std::uint64_t> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (tx.try_send(i) == rt::TrySendResult::Full) {
      // Full: wait for room instead of spinning.
      (void)co_await tx.send_within(i, 1h);
    }
  }
}

// Each producer gets its own copy of tx. The original is moved into a scoped Sender and dropped at
// once, so only the producers hold senders and recv ends when all of them have finished and the
// channel is empty.
asio::awaitable<std::uint64_t> channel_batch(asio::any_io_executor ex, std::uint64_t producers,
                                             std::uint64_t per_producer) {
  auto [tx, rx] = rt::make_channel<std::uint64_t>(kCapacity);
  rt::TaskGroup group(ex);
  for (std::uint64_t p = 0; p < producers; ++p) group.spawn(produce(tx, per_producer), "producer");
  { rt::Sender<std::uint64_t> last = std::move(tx); }
  std::uint64_t received = 0;
  while (co_await rx.recv()) ++received;
  co_await group.join_all();
  co_return received;
}

void BM_ChannelTrySendRecv(benchmark::State& state) {
  const auto producers = static_cast<std::uint64_t>(state.range(0));
  // The total stays near 64000: 1 producer sends 64000 items, 8 send 8000 each, 32 send 2000 each.
  const std::uint64_t per_producer = 64000 / producers;
  rt::Runtime& runtime = bench_runtime();
  std::uint64_t total = 0;
  for (auto _ : state) {
    total += runtime.block_on(channel_batch(runtime.executor(), producers, per_producer));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ChannelTrySendRecv)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// ping notifies first and then waits; pong waits first, so each round is one notify in each
// direction.
asio::awaitable<void> ping(rt::Notify& mine, rt::Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    theirs.notify_one();
    co_await mine.notified();
  }
}

asio::awaitable<void> pong(rt::Notify& mine, rt::Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await mine.notified();
    theirs.notify_one();
  }
}

constexpr int kPingPongRounds = 10000;

// Both Notify objects live in this frame, and both tasks are joined before it returns, so neither
// task outlives the Notify it uses.
asio::awaitable<void> ping_pong_batch(asio::any_io_executor ex) {
  rt::Notify a;
  rt::Notify b;
  auto left = rt::spawn(ex, ping(a, b, kPingPongRounds), "ping");
  auto right = rt::spawn(ex, pong(b, a, kPingPongRounds), "pong");
  (void)co_await left.join();
  (void)co_await right.join();
}

void BM_NotifyPingPong(benchmark::State& state) {
  rt::Runtime& runtime = bench_runtime();
  for (auto _ : state) runtime.block_on(ping_pong_batch(runtime.executor()));
  state.SetItemsProcessed(state.iterations() * kPingPongRounds);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_NotifyPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kOffloads = 1000;

// Offloads run one after another, each awaited before the next; the sum is 0+1+...+999 = 499500.
asio::awaitable<std::uint64_t> offload_batch(rt::BlockingPool& pool) {
  std::uint64_t sum = 0;
  for (int i = 0; i < kOffloads; ++i) sum += co_await rt::offload(pool, [](int v) { return v; }, i);
  co_return sum;
}

void BM_OffloadRoundTrip(benchmark::State& state) {
  rt::Runtime& runtime = bench_runtime();
  for (auto _ : state) benchmark::DoNotOptimize(runtime.block_on(offload_batch(runtime.blocking())));
  state.SetItemsProcessed(state.iterations() * kOffloads);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_OffloadRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
