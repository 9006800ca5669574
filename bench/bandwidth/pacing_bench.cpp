// The cost the bandwidth limiter adds to every chunk of a transfer. Without
// pressure and without an operation limit a chunk passes after one gate
// check (no lock, no clock read); the paced case (a rate so high that no
// chunk ever sleeps) shows what the clock read and the slot reservation
// add. Each chunk is one `co_await throttle_transfer_bandwidth` inside a
// coroutine running on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/traffic/traffic_gate.hpp"

namespace {

namespace asio = boost::asio;
namespace bandwidth = mrvn::bandwidth;
namespace traffic = mrvn::traffic;

constexpr std::uint64_t kChunk = 1048576;

asio::awaitable<void> chunks(benchmark::State& state, bandwidth::TransferPacer& pacer) {
  for (auto _ : state) co_await bandwidth::throttle_transfer_bandwidth(pacer, kChunk);
}

// A gate over an empty route table and no relayed request.
traffic::TrafficGatePtr new_gate() {
  return std::make_shared<traffic::TrafficGate>(std::make_shared<mrvn::gateway::EngineRouteTable>(),
                                                std::make_shared<mrvn::gateway::EngineRelayCounter>(),
                                                mrvn::rt::process_clock());
}

void run_chunks(benchmark::State& state, traffic::TrafficGatePtr gate, std::uint64_t limit) {
  auto pacer = bandwidth::new_transfer_pacer(std::move(gate), limit);
  asio::io_context ioc;
  asio::co_spawn(ioc, chunks(state, *pacer), asio::detached);
  ioc.run();
  state.SetItemsProcessed(state.iterations());
}

// The controller has said that there is no pressure.
void BM_ChunkNoPressureNoLimit(benchmark::State& state) {
  auto gate = new_gate();
  gate->set_inference_pressure({false, "strict", std::nullopt});
  run_chunks(state, gate, 0);
}
BENCHMARK(BM_ChunkNoPressureNoLimit);

// Before the controller has spoken: the gate also asks whether an engine is
// registered.
void BM_ChunkNoEngineNoLimit(benchmark::State& state) {
  run_chunks(state, new_gate(), 0);
}
BENCHMARK(BM_ChunkNoEngineNoLimit);

// An operation limit high enough that no chunk sleeps: clock read and slot
// reservation on every chunk.
void BM_ChunkWithLimitNoSleep(benchmark::State& state) {
  auto gate = new_gate();
  gate->set_inference_pressure({false, "strict", std::nullopt});
  run_chunks(state, gate, std::uint64_t{1} << 60);
}
BENCHMARK(BM_ChunkWithLimitNoSleep);

void BM_CheckTrafficGate(benchmark::State& state) {
  auto gate = new_gate();
  gate->set_inference_pressure({false, "strict", std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(gate->check());
}
BENCHMARK(BM_CheckTrafficGate);

}  // namespace

BENCHMARK_MAIN();
