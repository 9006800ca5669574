// The controller link's event path and round trips:
//   - emitting a worker event from 8 to 32 producer threads into the
//     session's outbound channel while a consumer drains it (the headline
//     counts delivered events; dropped ones are only offered);
//   - the socket writer's throughput over the TLS WebSocket to the test
//     controller on loopback, beside its anchor: a plain TLS client writing
//     one record per frame from a thread of its own;
//   - the memory that a controller which stops reading can make the worker
//     hold while producers keep emitting;
//   - the `cmd:host_status` round trip through a session, and through a
//     real daemon (p50/p99) beside its anchor, a WebSocket ping on the same
//     connection;
//   - the time from the daemon's process start to `worker:register` at the
//     test controller, and of a whole `--version` run.
// Figures of runs on shared machines vary: compare the pairs of one run.
// Needs root for the last one (a private mount namespace for the node lock).
#include "support/build_paths.hpp"
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/controller_session.hpp"
#include "connection/controller_writer.hpp"
#include "connection/ws_connection.hpp"
#include "enroll/token_enrollment.hpp"
#include "gpu/nvml_gpu_backend.hpp"
#include "lib/log.hpp"
#include "lib/log_filter.hpp"
#include "module/worker_events.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/pem.hpp"
#include "tls/pinned_tls.hpp"

namespace {

using namespace std::chrono_literals;
using mrvn::module::WsMessage;
namespace asio = boost::asio;
namespace testing = mrvn::testing;
namespace rt = mrvn::rt;

rt::Runtime& runtime() {
  static rt::Runtime instance{rt::Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
  return instance;
}

// A heartbeat-sized payload.
mrvn::json::Value sample_payload() {
  auto payload = mrvn::json::Value::parse(
      R"({"nodeId":"0f3c2b9e-5a1d-4e8f-9b7c-2d6e4a1f8c3b","gpus":[)"
      R"({"index":0,"utilization":87,"memoryUsedMb":71234,"temperatureC":64,"powerW":612.5},)"
      R"({"index":1,"utilization":91,"memoryUsedMb":70112,"temperatureC":66,"powerW":634.0}]})");
  return payload;
}

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A connected controller WebSocket of the worker's side.
mrvn::WorkerResult<mrvn::connection::ControllerWebSocket> connect(const testing::TestController& controller) {
  const testing::TestCert client = testing::issue_cert(
      controller.ca(), testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
  auto config = mrvn::tls::build_pinned_tls_client_config(
      controller.pin(),
      mrvn::tls::ClientCertificate{{client.der()}, *mrvn::tls::read_pem_private_key(client.key_pem())});
  if (!config) return std::unexpected(config.error());
  const std::string url = "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker";
  return runtime().block_on(
      mrvn::connection::connect_controller_websocket(mrvn::rt::process_clock(), url, "127.0.0.1", controller.port(), *config, 10s));
}

// Takes what is queued at once, as the socket writer does.
asio::awaitable<void> drain(rt::Receiver<WsMessage> receiver, std::shared_ptr<std::atomic<std::uint64_t>> count) {
  std::deque<WsMessage> taken;
  for (;;) {
    taken.clear();
    if (receiver.try_recv_many(taken, std::numeric_limits<std::size_t>::max()) == 0) {
      auto message = co_await receiver.recv();
      if (!message) co_return;
      taken.push_back(std::move(*message));
    }
    count->fetch_add(taken.size(), std::memory_order_relaxed);
  }
}

// 8 to 32 threads emit into one outbound channel (capacity 2048) while one
// task drains it; a full channel drops (the drops are counted, their
// warnings are not written). The channel and its consumer live for the
// whole run, made by whichever thread comes first.
struct EmitShared {
  rt::Sender<WsMessage> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> delivered;
};

const EmitShared& emit_shared() {
  static const EmitShared* shared = [] {
    mrvn::log::set_output_for_test("off", false, [](std::string_view) {});
    auto channel = rt::make_channel<WsMessage>(mrvn::connection::kOutboundCapacity);
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    rt::spawn(runtime().executor(), drain(std::move(channel.receiver), delivered), "drain").detach();
    return new EmitShared{std::move(channel.sender), delivered};
  }();
  return *shared;
}

// The emission before events were written once by their producer: the
// payload tree copied into the envelope, the consumer freeing it node by
// node (and the writer serializing it).
void emit_tree_event(const rt::Sender<WsMessage>& outbound, std::string_view type, const mrvn::json::Value& payload) {
  WsMessage event{std::string(type), std::nullopt, payload, mrvn::module::unix_time_millis()};
  if (outbound.try_send(std::move(event)) == rt::TrySendResult::Full) {
    mrvn::log::warn("bench", "outbound WS channel full — dropping event", {{"event", type}});
  }
}

template <auto Emit>
void emit_events(benchmark::State& state) {
  const EmitShared& shared = emit_shared();
  const rt::Sender<WsMessage> sender = shared.sender;
  const mrvn::json::Value payload = sample_payload();
  const std::uint64_t delivered_before = shared.delivered->load();
  for (auto _ : state) {
    Emit(sender, "worker:heartbeat", payload);
  }
  // Every thread has left the loop here. The headline (items per second)
  // is the events the consumer took in that time, counted once (by thread
  // 0); the events offered, dropped ones included, are a counter.
  const std::uint64_t delivered = shared.delivered->load() - delivered_before;
  state.SetItemsProcessed(state.thread_index() == 0 ? static_cast<std::int64_t>(delivered) : 0);
  state.counters["offered_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    const double offered = static_cast<double>(state.iterations()) * state.threads();
    state.counters["delivered_fraction"] = static_cast<double>(delivered) / offered;
  }
}

void BM_EmitWorkerEvent(benchmark::State& state) { emit_events<&mrvn::module::emit_worker_event>(state); }
BENCHMARK(BM_EmitWorkerEvent)->Threads(1)->Threads(8)->Threads(16)->Threads(32)->UseRealTime()->MinTime(2.0);

void BM_EmitTreeEventAnchor(benchmark::State& state) { emit_events<&emit_tree_event>(state); }
BENCHMARK(BM_EmitTreeEventAnchor)->Threads(1)->Threads(8)->Threads(16)->Threads(32)->UseRealTime()->MinTime(2.0);

// Waits until the controller has read `sent` frames; false (with the
// error in `state`) after a minute.
bool wait_until_read(benchmark::State& state, const testing::TestController& controller, std::size_t sent) {
  // Polled: waking on every frame would cost more than the frame.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (controller.ws_frame_count() < sent) {
    if (std::chrono::steady_clock::now() > until) {
      state.SkipWithError("the controller did not receive the batch");
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// One writer drains batches of `range(0)`-byte events to the test
// controller over TLS; a batch counts once the controller has read it all.
void BM_WriterThroughputTls(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 1000;
  testing::TestController controller(testing::TestController::Options{.keep_frame_data = false});
  auto socket = connect(controller);
  if (!socket) {
    state.SkipWithError(socket.error().to_string().c_str());
    return;
  }
  auto channel = rt::make_channel<WsMessage>(mrvn::connection::kOutboundCapacity);
  auto writer = rt::spawn(runtime().executor(),
                          mrvn::connection::run_controller_writer(*socket, std::move(channel.receiver), 10s),
                          "writer");
  controller.wait_for_ws_connections(1, 5s);
  const WsMessage message{"worker:log_chunk", std::nullopt, mrvn::json::Value(std::string(size, 'x')), 1};
  std::size_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (channel.sender.try_send(message) != rt::TrySendResult::Queued) {
        state.SkipWithError("the outbound channel refused an event");
        return;
      }
    }
    sent += kBatch;
    if (!wait_until_read(state, controller, sent)) return;
  }
  writer.abort();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
}
// Sizes, units and minimum time of a writer benchmark.
void writer_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(256)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}
BENCHMARK(BM_WriterThroughputTls)->Apply(writer_sizes);

// The anchor of the writer: a plain TLS client on a thread of its own
// writes each event as one WebSocket frame in one TLS record (synchronous
// writes, no tasks, no batching), measured the same way.
void BM_PlainTlsWriterAnchor(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 1000;
  testing::TestController controller(testing::TestController::Options{.keep_frame_data = false});
  const testing::TestCert client = testing::issue_cert(
      controller.ca(), testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
  auto config = mrvn::tls::build_pinned_tls_client_config(
      controller.pin(),
      mrvn::tls::ClientCertificate{{client.der()}, *mrvn::tls::read_pem_private_key(client.key_pem())});
  if (!config) {
    state.SkipWithError(config.error().to_string().c_str());
    return;
  }
  auto native = (*config)->new_ssl_ctx();
  if (!native) {
    state.SkipWithError(native.error().to_string().c_str());
    return;
  }
  asio::ssl::context ssl(native->release());
  asio::io_context io;
  websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io, ssl);
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), controller.port()}, ec);
  if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (!ec) ws.handshake("127.0.0.1", "/ws/worker", ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  ws.auto_fragment(false);
  ws.text(true);
  controller.wait_for_ws_connections(1, 5s);
  const WsMessage message{"worker:log_chunk", std::nullopt, mrvn::json::Value(std::string(size, 'x')), 1};
  const std::string text = *mrvn::module::serialize_ws_message(message);
  std::size_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch && !ec; ++i) ws.write(asio::buffer(text), ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
    sent += kBatch;
    if (!wait_until_read(state, controller, sent)) return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  beast::get_lowest_layer(ws).close(ec);
}
BENCHMARK(BM_PlainTlsWriterAnchor)->Apply(writer_sizes);

// The controller stops reading; 8 producers emit 1 KiB events until
// 200,000 have been offered. The memory the worker gains is bounded by the
// channel (2048 events) and the socket buffers, not by the events offered.
void BM_StalledReaderMemory(benchmark::State& state) {
  mrvn::log::set_output_for_test("off", false, [](std::string_view) {});
  testing::TestController controller(testing::TestController::Options{.keep_frame_data = false});
  auto socket = connect(controller);
  if (!socket) {
    state.SkipWithError(socket.error().to_string().c_str());
    return;
  }
  controller.wait_for_ws_connections(1, 5s);
  controller.ws_stop_reading();
  auto channel = rt::make_channel<WsMessage>(mrvn::connection::kOutboundCapacity);
  // The controller's pending read takes the first event; then it stops.
  (void)channel.sender.try_send(WsMessage{"worker:first", std::nullopt, 1, 1});
  auto writer = rt::spawn(runtime().executor(),
                          mrvn::connection::run_controller_writer(*socket, std::move(channel.receiver), 10s),
                          "writer");
  controller.wait_for_ws_frames(1, 5s);
  const std::size_t before = rss_kib();
  constexpr std::size_t kProducers = 8;
  constexpr std::size_t kPerProducer = 25'000;
  const mrvn::json::Value payload(std::string(1024, 'x'));
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (std::size_t i = 0; i < kPerProducer; ++i) {
          mrvn::module::emit_worker_event(channel.sender, "worker:log_chunk", payload);
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  const std::size_t after = rss_kib();
  state.counters["offered_MiB"] = static_cast<double>(kProducers * kPerProducer) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(after > before ? after - before : 0) / 1024.0;
  state.counters["channel_bound_MiB"] = static_cast<double>(mrvn::connection::kOutboundCapacity) / 1024.0;
  writer.abort();
}
BENCHMARK(BM_StalledReaderMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The environment of an in-process session or a daemon: everything under
// `dir`, Docker and containerd unreachable.
void session_environment(const testing::TempDir& dir) {
  for (const char* sub : {"identity", "runtime", "hf-cache", "etc", "home"}) {
    std::filesystem::create_directories(dir.path() / sub);
  }
  ::setenv("HOME", dir.file("home").c_str(), 1);
  ::setenv("MRVN_IDENTITY_DIR", dir.file("identity").c_str(), 1);
  ::setenv("MRVN_MACHINE_ID_FILE", dir.file("etc/machine-id").c_str(), 1);
  ::setenv("MRVN_RUNTIME_DIR", dir.file("runtime").c_str(), 1);
  ::setenv("MRVN_MANIFEST_PATH", dir.file("etc/manifest.json").c_str(), 1);
  ::setenv("MRVN_CACHE_HOST_PATH", dir.file("hf-cache").c_str(), 1);
  ::setenv("DOCKER_HOST", ("unix://" + dir.file("no-docker.sock")).c_str(), 1);
  ::setenv("MRVN_CONTAINERD_SOCKET", dir.file("no-containerd.sock").c_str(), 1);
  ::setenv("DISCOVERY_ENABLED", "false", 1);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("MRVN_HANDOVER_GENERATION");
}

// The answer to "cmd:host_status" through a running session: from the
// controller's send to its receipt of the response.
void BM_HostStatusRoundTrip(benchmark::State& state) {
  mrvn::log::set_output_for_test("off", false, [](std::string_view) {});
  testing::TempDir dir;
  session_environment(dir);
  testing::TestController controller;
  const testing::TestCert client = testing::issue_cert(
      controller.ca(), testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
  auto settings = std::make_shared<mrvn::connection::SessionSettings>(mrvn::connection::SessionSettings{
      .services = mrvn::connection::new_standalone_session_services(mrvn::rt::process_clock())});
  settings->connect_limit = 10s;
  settings->keepalive = 10s;
  settings->url = "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker";
  settings->identity.meta.worker_id = "bench-worker";
  settings->identity.ca_pem = controller.ca().cert_pem();
  settings->identity.cert_pem = client.cert_pem();
  settings->identity.key_pem = client.key_pem();
  settings->config = std::make_shared<const mrvn::config::WorkerConfig>();
  settings->services.modules.clock = mrvn::rt::process_clock();
  settings->services.gpu = mrvn::gpu::new_unavailable_gpu_backend("NVML init failed: benchmark");
  auto session = rt::spawn(runtime().executor(), mrvn::connection::run_controller_session(settings), "session");
  // Without Docker the registration is two messages.
  if (!controller.wait_for_ws_frames(2, 20s)) {
    state.SkipWithError("the session did not register");
    return;
  }
  std::size_t received = controller.ws_frames().size();
  std::uint64_t id = 0;
  for (auto _ : state) {
    controller.ws_send_text(R"({"type":"cmd:host_status","requestId":"r)" + std::to_string(++id) +
                            R"(","payload":{},"timestamp":1})");
    if (!controller.wait_for_ws_frames(++received, 10s)) {
      state.SkipWithError("no response");
      break;
    }
  }
  controller.ws_close(1000, "done");
  (void)runtime().block_on(std::move(session).join());
}
BENCHMARK(BM_HostStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Latency percentiles of `samples` (microseconds) as counters.
void report_percentiles(benchmark::State& state, std::vector<double> samples, const std::string& prefix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters[prefix + "_p50_us"] = at(0.50);
  state.counters[prefix + "_p99_us"] = at(0.99);
}

// The executable of argument 0: this build's worker; of argument 1: the
// one named by MRVN_BENCH_BASELINE_BIN (another build, e.g. before a
// change, run side by side with this one), or none.
std::optional<std::string> worker_bin(benchmark::State& state) {
  if (state.range(0) == 0) return std::string(mrvn::build_paths::worker_bin);
  const char* baseline = std::getenv("MRVN_BENCH_BASELINE_BIN");
  if (baseline == nullptr || *baseline == '\0') {
    state.SkipWithError("MRVN_BENCH_BASELINE_BIN is not set");
    return std::nullopt;
  }
  return std::string(baseline);
}

// An enrolled daemon connected to `controller`; null with the reason in
// `state` when it did not register.
std::unique_ptr<testing::Child> start_daemon(benchmark::State& state, const std::string& bin,
                                             testing::TestController& controller, std::size_t connection) {
  testing::ProcessSpec spec;
  spec.argv = {bin, "run"};
  spec.env = {{"MRVN_CONTROLLER_URLS", controller.url()},
              {"MRVN_WORKER_HEALTH_PORT", "0"},
              {"MRVN_LOG", "warn"},
              {"LD_LIBRARY_PATH", std::nullopt}};
  auto daemon = std::make_unique<testing::Child>(spec);
  if (!controller.wait_for_ws_frames(1, 20s, connection)) {
    state.SkipWithError(("no registration: " + daemon->err_so_far()).c_str());
    return nullptr;
  }
  return daemon;
}

// Enters a private lock namespace and enrolls against `controller`; false
// (with the reason in `state`) when that is not possible.
bool prepare_daemon(benchmark::State& state, const testing::TempDir& dir, testing::TestController& controller) {
  const std::string namespace_error = testing::enter_private_lock_namespace();
  if (!namespace_error.empty()) {
    state.SkipWithError(("needs root: " + namespace_error).c_str());
    return false;
  }
  session_environment(dir);
  if (auto enrolled = mrvn::enroll::enroll_with_token(controller.url(), controller.token()); !enrolled) {
    state.SkipWithError(enrolled.error().to_string().c_str());
    return false;
  }
  return true;
}

// A real daemon answering `cmd:host_status`, 3000 times per repetition,
// alternating with its anchor: a WebSocket ping from the controller on the
// same connection, answered by the daemon's connection itself.
void BM_DaemonHostStatusRoundTrip(benchmark::State& state) {
  const auto bin = worker_bin(state);
  if (!bin) return;
  testing::TempDir dir;
  testing::TestController controller(testing::TestController::Options{.keep_frame_data = false});
  if (!prepare_daemon(state, dir, controller)) return;
  auto daemon = start_daemon(state, *bin, controller, 0);
  if (!daemon) return;
  // Let the registration burst pass.
  std::this_thread::sleep_for(500ms);
  constexpr int kRounds = 3000;
  std::vector<double> status_us;
  std::vector<double> ping_us;
  std::size_t received = controller.ws_frame_count();
  std::uint64_t id = 0;
  auto round_trip = [&](bool status) -> bool {
    const auto start = std::chrono::steady_clock::now();
    if (status) {
      controller.ws_send_text(R"({"type":"cmd:host_status","requestId":"r)" + std::to_string(++id) +
                              R"(","payload":{},"timestamp":1})");
    } else {
      controller.ws_send_ping();
    }
    if (!controller.wait_for_ws_frames(++received, 10s)) return false;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    (status ? status_us : ping_us).push_back(us);
    // A frame of the daemon's own (a heartbeat) may have come meanwhile.
    received = controller.ws_frame_count();
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      if (!round_trip(true) || !round_trip(false)) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  report_percentiles(state, status_us, "host_status");
  report_percentiles(state, ping_us, "ping");
  daemon->signal(SIGTERM);
  (void)daemon->wait();
}
BENCHMARK(BM_DaemonHostStatusRoundTrip)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

// A real daemon (enrolled beforehand) from fork to the first frame, its
// `worker:register`, at the test controller.
void BM_ProcessStartToRegister(benchmark::State& state) {
  const auto bin = worker_bin(state);
  if (!bin) return;
  testing::TempDir dir;
  testing::TestController controller;
  if (!prepare_daemon(state, dir, controller)) return;
  std::size_t connection = 0;
  for (auto _ : state) {
    auto daemon = start_daemon(state, *bin, controller, connection);
    if (!daemon) break;
    state.PauseTiming();
    ++connection;
    daemon->signal(SIGTERM);
    (void)daemon->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessStartToRegister)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// CPU time (user and system) of the children reaped so far, milliseconds.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The worker's `--version` from fork to exit: what every start pays before
// the worker's own code runs (loading its shared libraries, static
// initialisation). `child_cpu_ms`: the process's CPU time per run.
void BM_VersionProcess(benchmark::State& state) {
  const auto bin = worker_bin(state);
  if (!bin) return;
  testing::ProcessSpec spec;
  spec.argv = {*bin, "--version"};
  spec.env = {{"LD_LIBRARY_PATH", std::nullopt}};
  const double cpu_before = children_cpu_ms();
  for (auto _ : state) {
    const auto result = testing::run_process(spec, 20s);
    if (result.exit_code != 0 || !result.out.starts_with("gpu-morvane-worker ")) {
      state.SkipWithError(("--version failed: " + result.err).c_str());
      break;
    }
  }
  state.counters["child_cpu_ms"] = (children_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VersionProcess)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
