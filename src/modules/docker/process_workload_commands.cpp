/*
 * Runs engines as host processes for the docker module's workload commands. A launch spawns the
 * configured command held back from running, records it in the shared workload table and claims
 * its GPUs. It then persists the table to the runtime directory's state file, and only after that
 * lets the engine run and starts its exit watcher. The other commands look the workload up by id
 * under the table's asynchronous mutex. Start restarts it, stop hands it to the runtime's stop,
 * running and wait_exit check the child without blocking, and logs reads its log ring. A workload
 * whose child has been reaped keeps its recorded exit status, and wait_exit reports that.
 */
#include "modules/docker/process_workload_commands.hpp"

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lib/env.hpp"
#include "modules/docker/container_commands.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/clock.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
namespace er = mrvn::staging::runtime;
using module::ModuleError;
using module::ModuleResult;

namespace {

// How often wait_exit looks at the child until its limit passes.
constexpr rt::Duration kWaitPoll = std::chrono::milliseconds(250);

// The JSON value of an exit status: the code of a normal exit, null for a
// signal.
json::Value status_code_answer(const er::ProcessExitStatus& status) {
  json::Value answer = json::Value::object();
  answer["statusCode"] = status.exited_normally ? json::Value(status.code) : json::Value(nullptr);
  return answer;
}

// "gpuIds" as the engine's CUDA_VISIBLE_DEVICES: the integer elements in
// decimal, in order; the others skipped.
std::string gpu_list_of(const json::Value& payload) {
  std::string list;
  if (!payload.contains("gpuIds") || !payload["gpuIds"].is_array()) return list;
  // Example: [3, "a", 1] gives "3,1". An unsigned value above the int64 maximum is dropped rather
  // than printed.
  for (const auto& element : payload["gpuIds"]) {
    std::string text;
    if (element.is_number_unsigned()) {
      const auto n = element.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      text = std::to_string(n);
    } else if (element.is_number_integer()) {
      text = std::to_string(element.get<std::int64_t>());
    } else {
      continue;
    }
    if (!list.empty()) list += ",";
    list += text;
  }
  return list;
}

// ProcessWorkloads over the shared engines state: its workload table, its GPU claims and its
// clock.
class TableProcessWorkloads final : public ProcessWorkloads {
 public:
  explicit TableProcessWorkloads(er::ProcessEnginesPtr engines) : engines_(std::move(engines)) {}

  asio::awaitable<ModuleResult> launch(json::Value payload, module::ModuleContextPtr ctx) override {
    const auto ex = co_await asio::this_coro::executor;
    const bool object = payload.is_object();
    // The checks run in this order: payload image, baked digest, engine command from the
    // environment, then port. Nothing is spawned when any of them fails.
    if (!object || !payload.contains("image") || !payload["image"].is_string()) {
      co_return std::unexpected(ModuleError::bad_payload("image is required"));
    }
    const std::string image = payload["image"].get<std::string>();
    if (auto baked = er::require_engine_image_digest(image); !baked) co_return std::unexpected(baked.error());
    const auto command = env::read_env_non_blank("MRVN_PROCESS_ENGINE_COMMAND");
    if (!command) {
      co_return std::unexpected(
          ModuleError::unavailable("MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"));
    }
    // The environment command's first word is the program. Its other words, followed by the words
    // of the payload's "command", become the arguments. Only string values of "env" are kept.
    const auto words = split_words(*command);
    if (words.empty()) co_return std::unexpected(ModuleError::bad_payload("process command is empty"));

    // A port beyond 16 bits would be recorded as another port.
    std::uint16_t port = 0;
    // Example: 70000 is refused with "port: 70000 is not a port". A port that is missing or not
    // unsigned stays 0.
    if (payload.contains("port") && payload["port"].is_number_unsigned()) {
      const auto wanted = payload["port"].get<std::uint64_t>();
      if (wanted > std::numeric_limits<std::uint16_t>::max()) {
        co_return std::unexpected(ModuleError::bad_payload("port: " + std::to_string(wanted) + " is not a port"));
      }
      port = static_cast<std::uint16_t>(wanted);
    }

    er::ProcessSpawnSpec spec;
    spec.program = words.front();
    spec.args.assign(words.begin() + 1, words.end());
    if (payload.contains("command") && payload["command"].is_string()) {
      for (auto& word : split_words(payload["command"].get<std::string>())) spec.args.push_back(std::move(word));
    }
    if (payload.contains("env") && payload["env"].is_object()) {
      for (const auto& [name, value] : payload["env"].items()) {
        if (value.is_string()) spec.env.emplace_back(name, value.get<std::string>());
      }
    }
    spec.gpu_list = gpu_list_of(payload);

    auto spawned = er::spawn_process_engine(spec, ex);
    if (!spawned) co_return std::unexpected(er::process_error_to_command_error(spawned.error()));
    const pid_t pid = spawned->child.pid();
    const std::string name =
        payload.contains("name") && payload["name"].is_string() ? payload["name"].get<std::string>() : "engine";
    // Example: name "engine" and pid 4321 give "process-engine-4321"; a pid that is not positive
    // is written as 0. insert_or_assign below replaces a workload already recorded under that id.
    const std::string id = "process-" + name + "-" + std::to_string(pid > 0 ? pid : 0);
    const auto state_file = er::process_workloads_file(ctx ? ctx->runtime_dir : std::filesystem::path());
    // Copied before `spec` moves into the workload, because the GPU claim below still needs it.
    const std::string gpu_list = spec.gpu_list;
    {
      er::ProcessWorkload w;
      w.child = spawned->child;
      w.spec = std::move(spec);
      w.workload_name = name;
      w.engine_image = image;
      w.state_file = state_file;
      if (pid > 0) w.pgid = pid;
      w.leader_start_ticks = spawned->start_ticks;
      w.log_ring = spawned->log_ring;
      if (ctx) w.context = module::share_module_context(*ctx);
      w.port = port;
      auto& table = engines_->table;
      auto guard = co_await table.mutex.lock();
      table.workloads.insert_or_assign(id, std::move(w));
    }
    engines_->gpu_claims->claim(id, gpu::GpuClaimKind::Process, er::parse_gpu_id_list(gpu_list));
    // The guard covers the steps up to the release. Each failure path disarms it before awaiting
    // its own stop with keep false, so the stop is not done twice.
    er::ProcessStopGuard stop_if_dropped(ex, engines_, id);
    auto persisting = er::persist_process_workloads(engines_, state_file);
    if (auto persisted = co_await std::move(persisting); !persisted) {
      stop_if_dropped.disarm();
      auto stopping = er::stop_process_workload(engines_, id, false);
      co_await std::move(stopping);
      co_return std::unexpected(er::process_error_to_command_error(persisted.error()));
    }
    // Recorded: the engine, held since its spawn, may run now.
    if (auto run = er::release_process_engine(spawned->child); !run) {
      stop_if_dropped.disarm();
      auto stopping = er::stop_process_workload(engines_, id, false);
      co_await std::move(stopping);
      co_return std::unexpected(er::process_error_to_command_error(run.error()));
    }
    // On success the exit watcher takes over the workload's end.
    stop_if_dropped.disarm();
    er::spawn_process_exit_watcher(ex, engines_, id, ctx);
    co_return json::Value(id);
  }

  asio::awaitable<ModuleResult> start(std::string id) override {
    const auto ex = co_await asio::this_coro::executor;
    // The restart's error passes through unchanged; success answers null.
    auto restarting = er::restart_process_workload(engines_, std::move(id), ex);
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return std::unexpected(restarted.error());
    co_return json::Value(nullptr);
  }

  asio::awaitable<void> stop(std::string id, bool keep) override {
    auto stopping = er::stop_process_workload(engines_, std::move(id), keep);
    co_await std::move(stopping);
  }

  asio::awaitable<bool> running(std::string id) override {
    auto& table = engines_->table;
    auto guard = co_await table.mutex.lock();
    auto it = table.workloads.find(id);
    // An unknown id, or a workload whose child was already reaped, is not running.
    if (it == table.workloads.end() || !it->second.child) co_return false;
    auto state = it->second.child->try_wait();
    // A state that cannot be read counts as running.
    co_return !state || !*state;
  }

  asio::awaitable<std::string> logs(std::string id) override {
    // The ring pointer is copied under the lock and read after the lock is released; an unknown id
    // gives an empty text.
    er::ProcessLogRingPtr ring;
    {
      auto& table = engines_->table;
      auto guard = co_await table.mutex.lock();
      auto it = table.workloads.find(id);
      if (it != table.workloads.end()) ring = it->second.log_ring;
    }
    co_return ring ? ring->tail() : std::string();
  }

  asio::awaitable<ModuleResult> wait_exit(std::string id, rt::Duration limit) override {
    // The deadline is measured on the engines' clock, which is also the clock the poll sleeps on.
    const auto deadline = rt::now(engines_->clock) + limit;
    auto& table = engines_->table;
    for (;;) {
      std::optional<er::ProcessExitStatus> status;
      bool gone = false;
      {
        auto guard = co_await table.mutex.lock();
        auto it = table.workloads.find(id);
        // An unknown id answers statusCode null, the same as a death by signal; a reaped child
        // answers its recorded status.
        if (it == table.workloads.end()) {
          gone = true;
        } else if (!it->second.child) {
          status = it->second.exit_status;
        } else if (auto state = it->second.child->try_wait(); state && *state) {
          // The exit watcher still handles the end from the recorded status.
          it->second.exit_status = er::exit_status_of(**state);
          // Dropping the child marks the workload reaped, so later looks, here or in running, use
          // the record.
          it->second.child.reset();
          status = it->second.exit_status;
        }
      }
      if (gone) {
        json::Value answer = json::Value::object();
        answer["statusCode"] = nullptr;
        co_return answer;
      }
      if (status) co_return status_code_answer(*status);
      // The deadline is checked only after a look, so a zero limit still gets one look before it
      // times out.
      if (rt::now(engines_->clock) >= deadline) {
        co_return std::unexpected(ModuleError::failed("process wait timed out"));
      }
      co_await rt::sleep_for(engines_->clock, kWaitPoll);
    }
  }

 private:
  er::ProcessEnginesPtr engines_;
};

}  // namespace

ProcessWorkloadsPtr new_process_workloads(staging::runtime::ProcessEnginesPtr engines) {
  return std::make_shared<TableProcessWorkloads>(std::move(engines));
}

}  // namespace mrvn::docker
