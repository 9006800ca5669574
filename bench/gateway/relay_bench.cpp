// The data gateway's engine relay under load, against the server an
// operator would run instead: an nginx TLS reverse proxy to the same engine
// stand-in (an nginx answering `/v1/models` with a 1 KiB JSON body and
// `/large` with a 16 MiB file). wrk drives both over TLS with kept-alive
// connections, and straight to the stand-in for what the engine alone
// costs. Every server's answers are checked byte for byte before the runs.
//
//   taskset -c 2,3 build/bench/gateway/relay_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true   (one command line)
//
// MRVN_BENCH_WRK_SECONDS (default 10), MRVN_BENCH_WRK_CONNECTIONS (default
// 32, small answers), MRVN_BENCH_LARGE_CONNECTIONS (default 1, large
// answers) and MRVN_BENCH_GATEWAY_THREADS (default 2, as the daemon's
// runtime) tune the run. nginx and wrk come from PATH (packages
// nginx-light, wrk).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/serve.hpp"
#include "gateway/test_identity.hpp"
#include "runtime/task.hpp"
#include "support/programs.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mrvn;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

using testing::find_program;

// What an inference engine answers to a small request: a 1 KiB JSON body.
std::string small_body() {
  std::string body = R"({"object":"list","data":[)";
  for (int i = 0; body.size() < 1000; ++i) {
    body += (i == 0 ? "" : ",");
    body += R"({"id":"org/model-)" + std::to_string(i) + R"(","object":"model","owned_by":"bench"})";
  }
  body.resize(1021);
  body += "]}";
  return body;
}
const std::string kBody = small_body();
constexpr std::size_t kLargeBytes = 16u << 20;

// The engine stand-in (plain HTTP), the nginx reverse proxy in front of
// it, and the gateway in this process relaying to the stand-in.
class Servers {
 public:
  static Servers& get() {
    static Servers s;
    return s;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string direct_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(engine_port_) + std::string(path);
  }
  std::string proxy_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(proxy_port_) + std::string(path);
  }
  std::string gateway_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(bound_->port.load()) + "/engine/" + std::to_string(engine_port_) +
           std::string(path);
  }

 private:
  Servers() {
    const std::string nginx = find_program("nginx");
    if (nginx.empty()) {
      error_ = "nginx is not installed";
      return;
    }
    if (find_program("wrk").empty()) {
      error_ = "wrk is not installed";
      return;
    }
    const fs::path root = dir_.path();
    const fs::path id = root / "identity";
    fs::create_directories(id);
    const auto worker_ca = testing::make_ca("worker-ca");
    const auto cluster_ca = testing::make_ca("cluster-ca");
    gateway::test_support::write_test_gateway_identity(id, "node-a", worker_ca, cluster_ca, "bench-token");
    large_ = root / "large.bin";
    {
      std::string bytes(kLargeBytes, '\0');
      std::uint64_t x = 0x9e3779b97f4a7c15ull;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x);
      }
      std::ofstream(large_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    engine_port_ = testing::free_loopback_port();
    proxy_port_ = testing::free_loopback_port();
    // The engine stand-in: one worker answering from memory and the page cache.
    engine_ = start_nginx(nginx, root / "engine",
                          "  server { listen 127.0.0.1:" + std::to_string(engine_port_) + ";\n" +
                              "    location = /v1/models { default_type application/json; return 200 '" + kBody +
                              "'; }\n" + "    location = /large { default_type application/octet-stream; alias " +
                              large_.string() + "; } }\n");
    // The reverse proxy as an operator sets it up for an inference engine:
    // kept-alive upstream connections, answers streamed as they come.
    proxy_ = start_nginx(nginx, root / "proxy",
                         "  upstream engine { server 127.0.0.1:" + std::to_string(engine_port_) +
                             "; keepalive 64; }\n" + "  server { listen 127.0.0.1:" + std::to_string(proxy_port_) +
                             " ssl;\n" + "    ssl_certificate " + (id / "data_gateway_cert.pem").string() + ";\n" +
                             "    ssl_certificate_key " + (id / "data_gateway_key.pem").string() + ";\n" +
                             "    location / { proxy_pass http://engine; proxy_http_version 1.1;\n" +
                             "      proxy_set_header Connection \"\"; } }\n");

    routes_->lock().routes()[engine_port_] = gateway::EngineRoute{"bench", "127.0.0.1"};
    gateway::DataGatewayDeps deps;
    deps.clock = std::make_shared<rt::RealClock>();
    deps.identity_dir = id;
    deps.port = 0;
    deps.bind_address = "127.0.0.1";
    deps.routes = routes_;
    deps.streams = std::make_shared<gateway::GatewayStreamCounter>();
    deps.relay = std::make_shared<gateway::EngineRelayCounter>();
    deps.limit = std::make_shared<gateway::ListenerConnectionLimit>("data_gateway", 4096);
    deps.bound_port = bound_;
    deps.reload_signal = &reload_;
    // As the daemon starts it: a task spawned from the controller
    // connection's task, on a strand nested in that task's strand.
    const asio::any_io_executor controller = asio::make_strand(io_);
    rt::spawn(controller, gateway::run_data_gateway(std::move(deps)), "data-gateway").detach();
    const int threads = std::max(1, env_int("MRVN_BENCH_GATEWAY_THREADS", 2));
    for (int i = 0; i < threads; ++i) runners_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < 500 && bound_->port.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (bound_->port.load() == 0) {
      error_ = "the gateway did not bind";
      return;
    }
    // Every server answering, with every byte.
    std::string large_bytes(kLargeBytes, '\0');
    std::ifstream(large_, std::ios::binary).read(large_bytes.data(), static_cast<std::streamsize>(kLargeBytes));
    const fs::path out = root / "answer";
    for (const auto& [url, expected] : {std::pair{gateway_url("/v1/models"), &kBody},
                                        {gateway_url("/large"), &large_bytes},
                                        {proxy_url("/v1/models"), &kBody},
                                        {proxy_url("/large"), &large_bytes},
                                        {direct_url("/v1/models"), &kBody}}) {
      std::string status;
      for (int i = 0; i < 100 && status != "200"; ++i) {
        const auto r = testing::run_process({.argv = {"/usr/bin/curl", "-sSk", "-o", out.string(), "-w", "%{http_code}",
                                                      "-H", "Authorization: Bearer bench-token", url}});
        status = r.out + r.err;
        if (status != "200") std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const std::string got = testing::read_text(out);
      if (status != "200" || got != *expected) {
        error_ = url + " answered " + status + " with " + std::to_string(got.size()) + " bytes, " +
                 (got == *expected ? "the right ones" : "not the ones expected");
        return;
      }
    }
  }
  ~Servers() {
    for (auto* server : {&engine_, &proxy_}) {
      if (!*server) continue;
      (*server)->signal(SIGQUIT);
      (void)(*server)->wait(std::chrono::seconds(10));
    }
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // An nginx with one worker and `servers` in its http block.
  static std::unique_ptr<testing::Child> start_nginx(const std::string& nginx, const fs::path& prefix,
                                                     const std::string& servers) {
    fs::create_directories(prefix);
    const fs::path conf_path = prefix / "nginx.conf";
    {
      std::ofstream conf(conf_path);
      // The worker reads the answer file in the benchmark's private directory.
      if (::geteuid() == 0) conf << "user root;\n";
      conf << "worker_processes 1;\npid " << (prefix / "nginx.pid").string() << ";\n"
           << "error_log " << (prefix / "error.log").string() << ";\n"
           << "events { worker_connections 4096; }\n"
           << "http { access_log off; keepalive_requests 1000000; sendfile on;\n"
           << "  client_body_temp_path " << prefix.string() << ";\n"
           << "  proxy_temp_path " << prefix.string() << ";\n"
           << servers << "}\n";
    }
    testing::ProcessSpec spec;
    spec.argv = {nginx, "-p", prefix.string(), "-c", conf_path.string(), "-g", "daemon off;"};
    return std::make_unique<testing::Child>(spec);
  }

  testing::TempDir dir_;
  std::string error_;
  fs::path large_;
  std::uint16_t engine_port_ = 0;
  std::uint16_t proxy_port_ = 0;
  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
  std::shared_ptr<gateway::DataGatewayBoundPort> bound_ = std::make_shared<gateway::DataGatewayBoundPort>();
  rt::Notify reload_;
  asio::io_context io_;
  std::vector<std::thread> runners_;
  std::unique_ptr<testing::Child> engine_;
  std::unique_ptr<testing::Child> proxy_;
};

struct WrkResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::uint64_t errors = 0;
  std::string failure;
};

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkResult run_wrk(const std::string& url, bool with_token, int connections) {
  const int seconds = std::max(1, env_int("MRVN_BENCH_WRK_SECONDS", 10));
  const int threads = std::min(2, connections);
  std::vector<std::string> argv = {find_program("wrk"), "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--latency"};
  if (with_token) {
    argv.push_back("-H");
    argv.push_back("Authorization: Bearer bench-token");
  }
  argv.push_back(url);
  const auto r = testing::run_process({.argv = argv}, std::chrono::seconds(seconds + 60));
  WrkResult out;
  if (r.exit_code != 0) {
    out.failure = "wrk failed: " + r.err;
    return out;
  }
  std::smatch m;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex p50(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)");
  static const std::regex errors(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  static const std::regex socket_errors(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))");
  if (!std::regex_search(r.out, m, rps)) {
    out.failure = "no Requests/sec in wrk's output: " + r.out;
    return out;
  }
  out.requests_per_s = std::stod(m[1]);
  if (std::regex_search(r.out, m, p50)) out.p50_ms = to_ms(m[1], m[2]);
  if (std::regex_search(r.out, m, p99)) out.p99_ms = to_ms(m[1], m[2]);
  if (std::regex_search(r.out, m, errors)) out.errors += std::stoull(m[1]);
  if (std::regex_search(r.out, m, socket_errors)) {
    for (int i = 1; i <= 4; ++i) out.errors += std::stoull(m[i]);
  }
  return out;
}

// CPU seconds of this process (the gateway's threads; nginx and wrk are
// other processes).
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Small answers: requests per second. Large ones: MB/s of answer bodies.
void measure(benchmark::State& state, const std::string& url, bool with_token, bool large) {
  Servers& s = Servers::get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  const int connections = large ? std::max(1, env_int("MRVN_BENCH_LARGE_CONNECTIONS", 1))
                                : std::max(1, env_int("MRVN_BENCH_WRK_CONNECTIONS", 32));
  for (auto _ : state) {
    const double cpu_before = own_cpu_seconds();
    const WrkResult r = run_wrk(url, with_token, connections);
    const double cpu = own_cpu_seconds() - cpu_before;
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
    const int seconds = env_int("MRVN_BENCH_WRK_SECONDS", 10);
    state.SetIterationTime(static_cast<double>(seconds));
    // What this process spent per request: the gateway's threads in the
    // gateway's rows (nginx and wrk are other processes), which a loaded
    // machine changes far less than the rate.
    if (r.requests_per_s > 0) state.counters["cpu_us_per_request"] = cpu * 1e6 / (r.requests_per_s * seconds);
    if (large) {
      state.counters["MB_per_s"] = r.requests_per_s * static_cast<double>(kLargeBytes) / 1e6;
    } else {
      state.counters["requests_per_s"] = r.requests_per_s;
    }
    state.counters["p50_ms"] = r.p50_ms;
    state.counters["p99_ms"] = r.p99_ms;
    state.counters["errors"] = static_cast<double>(r.errors);
  }
}

void BM_GatewayRelaySmall(benchmark::State& state) {
  measure(state, Servers::get().gateway_url("/v1/models"), true, false);
}
BENCHMARK(BM_GatewayRelaySmall)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_NginxProxySmall(benchmark::State& state) { measure(state, Servers::get().proxy_url("/v1/models"), false, false); }
BENCHMARK(BM_NginxProxySmall)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_GatewayRelayLarge(benchmark::State& state) { measure(state, Servers::get().gateway_url("/large"), true, true); }
BENCHMARK(BM_GatewayRelayLarge)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_NginxProxyLarge(benchmark::State& state) { measure(state, Servers::get().proxy_url("/large"), false, true); }
BENCHMARK(BM_NginxProxyLarge)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_DirectAnchor(benchmark::State& state) { measure(state, Servers::get().direct_url("/v1/models"), false, false); }
BENCHMARK(BM_DirectAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
