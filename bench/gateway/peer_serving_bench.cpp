// Peer file serving of one large cached file over loopback: the model
// transfer listener against nginx (sendfile on) serving the same file, with
// 1 and 8 concurrent range clients (curl, each fetching its slice), and the
// server's CPU seconds per GB.
//
//   MRVN_BENCH_SERVE_BYTES=4294967296 MRVN_BENCH_DIR=/var/tmp build/bench/gateway/peer_serving_bench
//
// nginx comes from PATH (package nginx-light or nginx); its benchmark is
// skipped when it is missing.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/model_transfer_listener.hpp"
#include "gateway/transfer_grant.hpp"
#include "support/programs.hpp"
#include "support/subprocess.hpp"
#include "gateway/test_peer_listener.hpp"
#include "support/test_controller/test_controller.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mrvn;

// Read from the environment on every call, so the file size, the curl slices and the byte count in
// report() agree only while the variable stays unchanged; unset gives 4 << 30 = 4294967296 bytes,
// and std::stoull throws on a value that is not a number.
std::uint64_t serve_bytes() {
  const char* v = std::getenv("MRVN_BENCH_SERVE_BYTES");
  return v != nullptr ? std::stoull(v) : (4ull << 30);
}

using testing::find_program;

// Adds user and system time, each turned into seconds: 2 s plus 250000 µs gives 2.25. With
// RUSAGE_SELF this covers every thread of this process but not the curl children.
double rusage_seconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

// CPU seconds of `pid` and its direct children (nginx's workers).
double process_tree_seconds(pid_t pid) {
  // The utime and stime fields of /proc/<pid>/stat are in clock ticks: at 100 ticks per second,
  // 250 ticks are 2.5 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat file, and neither does a process that
    // exits during the scan; both are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is searched for and the ") " after it is skipped to reach the state field.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // Directory names that are not numbers give 0 here.
    const long self = std::atol(entry.path().filename().c_str());
    // Only the process itself and its direct children count; deeper descendants are left out.
    if (self != pid && ppid != pid) continue;
    std::string skip;
    // Nine fields lie between ppid and utime; after them the stream is at fields 14 and 15.
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp … cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    total += (utime + stime) / tick;
  }
  return total;
}

// One sparse file, served by our listener (in this process) and by nginx.
class Servers {
 public:
  // Built on first use, which happens before the timed loop of whichever benchmark runs first, so
  // file creation, page warm-up and server start stay out of every measurement; it is torn down at
  // program exit.
  static Servers& get() {
    static Servers s;
    return s;
  }
  // The path names the repo directory models--org--name that the constructor creates under hub,
  // and the file is the snapshot symlink.
  std::string ours_url() const { return listener_->url("/files/models/models--org--name/model.bin"); }
  std::string nginx_url() const { return "http://127.0.0.1:" + std::to_string(nginx_port_) + "/model.bin"; }
  bool nginx_ok() const { return nginx_ != nullptr; }
  pid_t nginx_pid() const { return nginx_ ? nginx_->pid() : 0; }
  const std::string& grant() const { return grant_; }

 private:
  // Both servers are given one file: a blob plus a snapshot symlink under hub for the listener,
  // and a hard link under www for nginx.
  Servers() {
    const char* base = std::getenv("MRVN_BENCH_DIR");
    // The pid suffix keeps concurrent runs from sharing a directory.
    dir_ = fs::path(base != nullptr ? base : "/var/tmp") / ("mrvn-serve-bench-" + std::to_string(::getpid()));
    const fs::path repo = dir_ / "hub" / "models--org--name";
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / "rev1");
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "nginx");
    {
      // Creates an empty file; resize_file then extends it to serve_bytes() without writing
      // anything, so the file is sparse and reads back as zeros.
      std::ofstream f(repo / "blobs" / "b1");
    }
    fs::resize_file(repo / "blobs" / "b1", serve_bytes());
    // The relative target resolves from snapshots/rev1 two levels up to blobs/b1.
    fs::create_symlink("../../blobs/b1", repo / "snapshots" / "rev1" / "model.bin");
    // A hard link makes nginx read the same inode, and therefore the same cached pages, as the
    // listener.
    fs::create_hard_link(repo / "blobs" / "b1", dir_ / "www" / "model.bin");
    // Both servers read the same pages: load them once, before any timing.
    {
      std::ifstream warm(repo / "blobs" / "b1", std::ios::binary);
      std::vector<char> buf(1 << 20);
      // Keeps reading while a full 1 MiB chunk arrives, or a partial last chunk does (gcount() >
      // 0).
      while (warm.read(buf.data(), static_cast<std::streamsize>(buf.size())) || warm.gcount() > 0) {
      }
    }

    // Signed with the same key that the listener gets as its token; expiresAt is 86400000 ms (24
    // h) ahead, so it outlasts the run.
    grant_ = testing::sign_transfer_grant("bench-key", {{"sourceNodeId", "node-a"},
                                                         {"destNodeId", "node-b"},
                                                         {"kind", "models"},
                                                         {"hfRepo", "org/name"},
                                                         {"revision", "rev1"},
                                                         {"expiresAt", gateway::unix_time_ms() + 86400000}});
    gateway::test_support::TestPeerListenerOptions options;
    options.identity_dir = dir_ / "identity";
    options.hub_dir = dir_ / "hub";
    options.token = "bench-key";
    // 64 sessions leaves room for the 8-client case.
    options.max_sessions = 64;
    listener_ = std::make_unique<gateway::test_support::TestPeerListener>(std::move(options));

    const std::string nginx = find_program("nginx");
    if (nginx.empty()) return;
    // Picks a port from 19000 to 20999 by pid; the port is not checked for being free.
    nginx_port_ = 19000 + static_cast<int>(::getpid() % 2000);
    std::ofstream conf(dir_ / "nginx" / "nginx.conf");
    // One worker with sendfile. The pid file, the logs and the temporary paths stay under dir_,
    // and the root is www, so /model.bin maps to the hard link.
    conf << "worker_processes 1;\npid " << (dir_ / "nginx" / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "nginx" / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; sendfile on; tcp_nopush on;\n"
         << "  client_body_temp_path " << (dir_ / "nginx").string() << ";\n"
         << "  server { listen 127.0.0.1:" << nginx_port_ << "; root " << (dir_ / "www").string() << "; } }\n";
    conf.close();
    testing::ProcessSpec spec;
    // "daemon off;" keeps nginx in the foreground, so the Child's pid is the master whose CPU time
    // (with its worker's) is measured.
    spec.argv = {nginx, "-p", (dir_ / "nginx").string(), "-c", (dir_ / "nginx" / "nginx.conf").string(), "-g",
                 "daemon off;"};
    nginx_ = std::make_unique<testing::Child>(spec);
    // A fixed half-second wait for nginx to bind; there is no readiness probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Servers() {
    if (nginx_) {
      // SIGQUIT asks nginx for a graceful shutdown; the wait is capped at 10 s.
      nginx_->signal(SIGQUIT);
      (void)nginx_->wait(std::chrono::seconds(10));
    }
    nginx_.reset();
    listener_.reset();
    // The error_code form keeps a failed removal from throwing inside the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int nginx_port_ = 0;
  std::string grant_;
  std::unique_ptr<gateway::test_support::TestPeerListener> listener_;
  std::unique_ptr<testing::Child> nginx_;
};

// `clients` curl processes, each fetching its slice of the file.
double fetch_slices(const std::string& url, const std::string& grant, int clients) {
  const std::uint64_t size = serve_bytes();
  // The clock starts before any curl is spawned, so process startup and connection setup are part
  // of the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<testing::Child>> children;
  for (int i = 0; i < clients; ++i) {
    // With size 4294967296 and 8 clients, each slice is 536870912 bytes: client 0 gets
    // 0-536870911. The last client ends at size - 1, so the remainder of the integer division goes
    // to it; with 1 client the range is the whole file.
    const std::uint64_t first = size / static_cast<std::uint64_t>(clients) * static_cast<std::uint64_t>(i);
    const std::uint64_t last =
        i + 1 == clients ? size - 1 : size / static_cast<std::uint64_t>(clients) * static_cast<std::uint64_t>(i + 1) - 1;
    testing::ProcessSpec spec;
    spec.argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-r", std::to_string(first) + "-" + std::to_string(last)};
    // An empty grant (the nginx case) sends no Authorization header.
    if (!grant.empty()) {
      spec.argv.push_back("-H");
      spec.argv.push_back("Authorization: Bearer " + grant);
    }
    spec.argv.push_back(url);
    children.push_back(std::make_unique<testing::Child>(spec));
  }
  for (auto& c : children) (void)c->wait(std::chrono::hours(1));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Together the slices cover the file exactly once, so the whole file size counts whatever the
// number of clients. For example, 4294967296 bytes in 2 s give 2147.48 MB_per_s, and 3 CPU seconds
// give 3 / 4.294967296 = 0.70 s per GB.
void report(benchmark::State& state, double seconds, double server_cpu) {
  const double bytes = static_cast<double>(serve_bytes());
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["server_cpu_s_per_GB"] = server_cpu / (bytes / 1e9);
}

void BM_PeerServing(benchmark::State& state) {
  Servers& s = Servers::get();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // RUSAGE_SELF is correct here because the listener runs inside this process.
    const double cpu0 = rusage_seconds(RUSAGE_SELF);
    const double seconds = fetch_slices(s.ours_url(), s.grant(), clients);
    report(state, seconds, rusage_seconds(RUSAGE_SELF) - cpu0);
  }
}
// One iteration for each client count; with UseManualTime only the wall time that fetch_slices
// returns is reported.
BENCHMARK(BM_PeerServing)->ArgName("clients")->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_NginxAnchor(benchmark::State& state) {
  Servers& s = Servers::get();
  if (!s.nginx_ok()) return state.SkipWithError("nginx is not installed");
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // nginx is a separate process, so its CPU time comes from /proc for the master and its worker.
    const double cpu0 = process_tree_seconds(s.nginx_pid());
    const double seconds = fetch_slices(s.nginx_url(), "", clients);
    report(state, seconds, process_tree_seconds(s.nginx_pid()) - cpu0);
  }
}
BENCHMARK(BM_NginxAnchor)->ArgName("clients")->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
