// What the model-import benchmarks share: a scratch directory on disk, ext4
// filesystems on loop devices inside it, timing (wall and CPU) and shell
// steps, and the model-import module driven one command at a time.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/value.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

#include "modules/model_import/import_tree.hpp"

namespace mrvn::import_bench {

/// A new directory named `prefix`-XXXXXX under MRVN_BENCH_DIR (default
/// /var/tmp, on disk), removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    const char* dir = std::getenv("MRVN_BENCH_DIR");
    const std::filesystem::path base = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/var/tmp";
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::filesystem::path path;
};

inline double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

/// The standard output of `command`, its last line end dropped.
inline std::string sh_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("failed: " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

/// CPU seconds (user and system) of this process's threads and of its
/// waited-for children so far.
struct CpuTimes {
  double self = 0;
  double children = 0;

  static CpuTimes now() {
    const auto seconds = [](int who) {
      struct rusage usage {};
      ::getrusage(who, &usage);
      const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
      return tv(usage.ru_utime) + tv(usage.ru_stime);
    };
    return {seconds(RUSAGE_SELF), seconds(RUSAGE_CHILDREN)};
  }
};

/// Wall and CPU seconds of one timed step: the CPU of this process for the
/// module's commands, of the children for the shell's.
struct Timed {
  double wall = 0;
  double cpu = 0;
};

inline Timed timed(const std::function<void()>& body, bool in_children) {
  const CpuTimes before = CpuTimes::now();
  Timed out;
  out.wall = seconds_of(body);
  const CpuTimes after = CpuTimes::now();
  out.cpu = in_children ? after.children - before.children : after.self - before.self;
  return out;
}

/// A fresh ext4 filesystem of `bytes` on a loop device over a sparse image
/// in `dir`, mounted at `dir`/mnt; the loop device reads and writes its
/// image with direct I/O, so the page cache holds each file once, as on a
/// disk. Root, in a private mount namespace (the mount goes with the
/// process; the device detaches itself once unmounted).
class LoopFilesystem {
 public:
  LoopFilesystem(const std::filesystem::path& dir, std::uint64_t bytes) : image_(dir / "fs.img"), mount(dir / "mnt") {
    std::filesystem::create_directories(mount);
    sh("truncate -s " + std::to_string(bytes) + " " + import_bench::quoted(image_));
    // Inode tables and journal written now, not by a background thread
    // during the measurements.
    sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard " + import_bench::quoted(image_));
    const std::string device = sh_output("losetup -f --show --direct-io=on " + import_bench::quoted(image_));
    sh("mount -t ext4 " + import_bench::quoted(device) + " " + import_bench::quoted(mount));
    // Detached lazily: it goes once unmounted, also when the process dies.
    sh("losetup -d " + import_bench::quoted(device));
  }
  LoopFilesystem(const LoopFilesystem&) = delete;
  LoopFilesystem& operator=(const LoopFilesystem&) = delete;
  ~LoopFilesystem() {
    ::umount2(mount.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }

 private:
  std::filesystem::path image_;

 public:
  std::filesystem::path mount;
};

/// Flushes the filesystem holding `path` (the anchors' `sync -f`).
inline void sync_filesystem(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  const int synced = ::syncfs(fd);
  ::close(fd);
  if (synced != 0) throw std::runtime_error("syncfs " + path.string());
}

/// Sums of timed steps, ours first, then each anchor's, per name.
class RoundSums {
 public:
  explicit RoundSums(std::vector<std::string> names) : names_(std::move(names)), sums_(names_.size()) {}

  void add(std::size_t index, const Timed& t) {
    sums_[index].wall += t.wall;
    sums_[index].cpu += t.cpu;
  }

  /// Mean wall time per round of each, the ratio anchor ÷ ours of summed
  /// times (above 1: ours faster) and, with `bytes`, CPU seconds per GiB
  /// and the CPU ratio ours ÷ anchor (below 1: ours cheaper).
  void report(benchmark::State& state, int rounds, std::uint64_t bytes = 0) const {
    const double gib = static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      state.counters[names_[i] + "_ms"] = sums_[i].wall * 1000.0 / rounds;
      if (i > 0) state.counters["ratio_" + names_[i]] = sums_[i].wall / sums_[0].wall;
      if (bytes == 0) continue;
      state.counters[names_[i] + "_cpu_s_per_gib"] = sums_[i].cpu / rounds / gib;
      if (i > 0) state.counters["cpu_ratio_" + names_[i]] = sums_[0].cpu / sums_[i].cpu;
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<Timed> sums_;
};

/// `count` small files of `bytes` bytes and a few more, a hundred to a
/// directory named `prefix` and a number: "t0/f0.bin", ...
inline std::map<std::string, std::string> small_files(int count, const std::string& prefix, std::size_t bytes) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    files[prefix + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin"] = std::string(bytes + i % 7, 'x');
  }
  return files;
}

/// The link and move rows' disk: a fresh ext4 holding the primary cache, a
/// 2,000-file hub repository to make the source from (by `cp -al`), and
/// where the anchors put it.
struct LinkMoveDisk {
  explicit LinkMoveDisk(const std::filesystem::path& dir) : disk(dir, std::uint64_t{1} << 30) {
    std::filesystem::create_directories(source.parent_path());
    std::filesystem::create_directories(anchor_dest.parent_path());
  }

  /// The source anew: linked from the template, or for a move copied, so
  /// that each file has one link as in a hub (the move copies a file with
  /// more than one).
  void fresh_source(bool move) const {
    std::filesystem::remove_all(source);
    sh((move ? "cp -a " : "cp -al ") + quoted(tmpl) + " " + quoted(source));
  }

  /// `cp -al` + `sync -f` of the source, or its `mv` + one `find | wc -l` +
  /// `sync -f` (what a move that walks and flushes its tree does at least).
  std::string anchor(bool move) const {
    return move ? "mv " + quoted(source) + " " + quoted(anchor_dest) + " && find " + quoted(anchor_dest) +
                      " | wc -l >/dev/null && sync -f " + quoted(anchor_dest)
                : "cp -al " + quoted(source) + " " + quoted(anchor_dest) + " && sync -f " + quoted(anchor_dest);
  }

  LoopFilesystem disk;
  std::filesystem::path primary = disk.mount / "primary";
  std::filesystem::path tmpl =
      model_import::test::make_hub_repo(disk.mount / "template" / "models--acme--big", small_files(1999, "t", 256));
  std::filesystem::path source = disk.mount / "src" / "models--acme--big";
  std::filesystem::path dest = model_import::test::repo_dir_of(primary / "hub", "acme/big");
  std::filesystem::path anchor_dest = disk.mount / "anchor" / "models--acme--big";
};

/// The machine's load average over the last minute.
inline double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

/// The ids of every unit of a probe's reply, in order.
inline json::Value all_unit_ids(const json::Value& expected) {
  json::Value ids = json::Value::array();
  for (const auto& unit : expected["units"]) ids.push_back(unit["id"]);
  return ids;
}

/// The id of the first unit of a probe's reply.
inline json::Value first_unit_id(const json::Value& expected) {
  json::Value ids = json::Value::array();
  ids.push_back(expected["units"][0]["id"]);
  return ids;
}

/// The module over a primary cache folder, one command at a time on a fresh
/// io_context.
class Importer {
 public:
  explicit Importer(const std::filesystem::path& primary) {
    env_.set("MRVN_CACHE_HOST_PATH", primary.string());
    env_.unset("HF_HOME");
    std::filesystem::create_directories(primary / "hub");
  }

  json::Value command(const std::string& type, const json::Value& payload) {
    return test::run_async(
        [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<json::Value> {
          auto channel = rt::make_channel<module::WsMessage>(1 << 16);
          auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
              "node", {}, "/nonexistent/manifest.json", {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex,
              rt::process_clock()});
          std::string name = type;
          json::Value body = payload;
          auto op = module_->handle(std::move(name), std::move(body), std::move(ctx));
          auto result = co_await std::move(op);
          if (!result) throw std::runtime_error(type + ": " + result.error().to_string());
          co_return std::move(*result);
        },
        test::AsyncOptions{.deadline = std::chrono::minutes(30), .threads = 1});
  }

  json::Value probe(const std::filesystem::path& path) {
    json::Value payload = json::Value::object();
    payload["path"] = path.string();
    return command("cmd:probe_model_folder", payload);
  }

  /// Imports the `selected` units of the probed folder `path` (with `slug`
  /// when given); throws unless the import completed and published.
  void import(const std::filesystem::path& path, std::string_view mode, const json::Value& expected,
              json::Value selected, const std::string& slug = {}) {
    json::Value payload = json::Value::object();
    payload["operationId"] = "bench-" + std::to_string(++operations_);
    payload["path"] = path.string();
    payload["mode"] = std::string(mode);
    if (!slug.empty()) payload["slug"] = slug;
    payload["expected"] = expected;
    payload["selectedUnitIds"] = std::move(selected);
    const json::Value reply = command("cmd:import_model_folder", payload);
    if (reply["status"] != "completed" || !reply["failed"].empty() || reply["published"].empty() ||
        reply["published"][0]["outcome"] != "published") {
      throw std::runtime_error("import did not publish");
    }
  }

 private:
  test::ScopedEnv env_;
  module::WorkerModulePtr module_ = model_import::new_model_import_module(model_import::ModelImportServices{
      .target_locks = std::make_shared<model_target::ModelTargetLockRegistry>(),
      .cache = std::make_shared<cache::CacheTables>(rt::process_clock()),
      .manifest = std::make_shared<manifest::ManifestSummaryCache>(),
      .engine = {}});
  int operations_ = 0;
};

/// The benchmark program's main: a private mount namespace for the loop
/// filesystems, made before any thread starts, then the benchmarks.
inline int run_in_private_mounts(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace mrvn::import_bench
