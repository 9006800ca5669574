// The data gateway's engine relay under load: wrk through the gateway
// (TLS, data token, kept-alive engine connections) against wrk straight
// to the engine stand-in, an nginx that answers every path with a fixed
// body; and wrk over TLS to an nginx serving the same body, which tells the
// cost of TLS from the cost of the relay.
//
//   build/bench/gateway/relay_bench
//
// MRVN_BENCH_WRK_SECONDS (default 10), MRVN_BENCH_WRK_CONNECTIONS (default
// 32) and MRVN_BENCH_GATEWAY_THREADS (default 2, as the daemon's runtime)
// tune the run. nginx and wrk come from PATH (packages nginx-light, wrk).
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

// What an inference engine answers to a small request: a short JSON body.
const std::string kBody =
    R"({"object":"list","data":[{"id":"org/model","object":"model","owned_by":"bench","max_model_len":8192}]})";

// The engine stand-in (plain HTTP), its TLS twin, and the gateway in this
// process relaying to the stand-in.
class Servers {
 public:
  static Servers& get() {
    static Servers s;
    return s;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string direct_url() const { return "http://127.0.0.1:" + std::to_string(engine_port_) + "/v1/models"; }
  std::string tls_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/v1/models"; }
  std::string gateway_url() const {
    return "https://127.0.0.1:" + std::to_string(bound_->port.load()) + "/engine/" + std::to_string(engine_port_) +
           "/v1/models";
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
    fs::create_directories(root / "nginx");
    const auto worker_ca = testing::make_ca("worker-ca");
    const auto cluster_ca = testing::make_ca("cluster-ca");
    gateway::test_support::write_test_gateway_identity(id, "node-a", worker_ca, cluster_ca, "bench-token");

    engine_port_ = testing::free_loopback_port();
    tls_port_ = testing::free_loopback_port();
    const fs::path conf_path = root / "nginx" / "nginx.conf";
    {
      std::ofstream conf(conf_path);
      conf << "worker_processes 1;\npid " << (root / "nginx" / "nginx.pid").string() << ";\n"
           << "error_log " << (root / "nginx" / "error.log").string() << ";\n"
           << "events { worker_connections 4096; }\n"
           << "http { access_log off; keepalive_requests 1000000;\n"
           << "  client_body_temp_path " << (root / "nginx").string() << ";\n"
           << "  default_type application/json;\n"
           << "  server { listen 127.0.0.1:" << engine_port_ << "; location / { return 200 '" << kBody << "'; } }\n"
           << "  server { listen 127.0.0.1:" << tls_port_ << " ssl;\n"
           << "    ssl_certificate " << (id / "data_gateway_cert.pem").string() << ";\n"
           << "    ssl_certificate_key " << (id / "data_gateway_key.pem").string() << ";\n"
           << "    location / { return 200 '" << kBody << "'; } } }\n";
    }
    testing::ProcessSpec spec;
    spec.argv = {nginx, "-p", (root / "nginx").string(), "-c", conf_path.string(), "-g", "daemon off;"};
    nginx_ = std::make_unique<testing::Child>(spec);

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
    if (bound_->port.load() == 0) error_ = "the gateway did not bind";
    // nginx listening: one request through the gateway must be answered.
    for (int i = 0; i < 100; ++i) {
      const auto r = testing::run_process({.argv = {"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                                    "-H", "Authorization: Bearer bench-token", gateway_url()}});
      if (r.out == "200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "no answer through the gateway";
  }
  ~Servers() {
    if (nginx_) {
      nginx_->signal(SIGQUIT);
      (void)nginx_->wait(std::chrono::seconds(10));
    }
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  testing::TempDir dir_;
  std::string error_;
  std::uint16_t engine_port_ = 0;
  std::uint16_t tls_port_ = 0;
  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
  std::shared_ptr<gateway::DataGatewayBoundPort> bound_ = std::make_shared<gateway::DataGatewayBoundPort>();
  rt::Notify reload_;
  asio::io_context io_;
  std::vector<std::thread> runners_;
  std::unique_ptr<testing::Child> nginx_;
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

WrkResult run_wrk(const std::string& url, bool with_token) {
  const int seconds = std::max(1, env_int("MRVN_BENCH_WRK_SECONDS", 10));
  const int connections = std::max(1, env_int("MRVN_BENCH_WRK_CONNECTIONS", 32));
  std::vector<std::string> argv = {find_program("wrk"), "-t2", "-c" + std::to_string(connections),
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

void measure(benchmark::State& state, const std::string& url, bool with_token) {
  Servers& s = Servers::get();
  if (!s.ok()) return state.SkipWithError(s.error().c_str());
  for (auto _ : state) {
    const double cpu_before = own_cpu_seconds();
    const WrkResult r = run_wrk(url, with_token);
    const double cpu = own_cpu_seconds() - cpu_before;
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
    const int seconds = env_int("MRVN_BENCH_WRK_SECONDS", 10);
    state.SetIterationTime(static_cast<double>(seconds));
    // What the gateway spent per request, which a loaded machine changes
    // far less than the rate (the anchors' rows show the benchmark's own).
    if (r.requests_per_s > 0) state.counters["cpu_us_per_request"] = cpu * 1e6 / (r.requests_per_s * seconds);
    state.counters["requests_per_s"] = r.requests_per_s;
    state.counters["p50_ms"] = r.p50_ms;
    state.counters["p99_ms"] = r.p99_ms;
    state.counters["errors"] = static_cast<double>(r.errors);
  }
}

void BM_GatewayRelay(benchmark::State& state) { measure(state, Servers::get().gateway_url(), true); }
BENCHMARK(BM_GatewayRelay)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_DirectAnchor(benchmark::State& state) { measure(state, Servers::get().direct_url(), false); }
BENCHMARK(BM_DirectAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_NginxTlsAnchor(benchmark::State& state) { measure(state, Servers::get().tls_url(), false); }
BENCHMARK(BM_NginxTlsAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
