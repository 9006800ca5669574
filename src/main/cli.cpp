/*
 * Turns the worker's command line into a process exit status. run_cli first answers the flags that
 * need no runtime, then starts logging, rejects refused flags and non-UTF-8 arguments, and
 * dispatches on the first argument to the daemon start, enroll, apply or install-manifest. The
 * daemon start settles lock ownership before anything else: it acquires the node lock, or, when a
 * handover environment is present and the lock is held, claims the handover record instead.
 * Blocking work such as reading stdin, enrolling, claiming, applying and installing runs through
 * rt::offload. Every error ends in fail, which prints it and maps it to an exit status.
 */
#include "main/cli.hpp"

#include <iostream>
#include <iterator>

#include <boost/asio/this_coro.hpp>

#include "docker/docker_connect.hpp"
#include "enroll/token_enrollment.hpp"
#include "handover/handover_env.hpp"
#include "handover/replacement.hpp"
#include "identity/identity_store.hpp"
#include "lib/build_info.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"
#include "runtime/task.hpp"
#include "main/cli_args.hpp"
#include "main/daemon.hpp"
#include "modules/appcontainer/apply.hpp"
#include "modules/manifest/install_manifest.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/weights/marker_key.hpp"
#include "handover/rollback/rollback.hpp"
#include "node_lock/node_lock.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cli {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = log::kRootTarget;

void print_out(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

void print_err(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
}

// Prints the error on stderr with the worker prefix. A held node lock maps to kExitLockHeld (75);
// every other error kind maps to kExitError (1).
std::uint8_t fail(const WorkerError& error) {
  print_err("[worker] " + error.to_string() + "\n");
  return error.kind() == WorkerError::Kind::NodeLockHeld ? kExitLockHeld : kExitError;
}

// Matches whole arguments at any position, so a flag value that happens to equal `word` also
// counts as present.
bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The replacement's claim of the handover record its old generation
// prepared; a refusal fails the start as an unavailable node lock.
WorkerResult<void> claim_as_replacement(handover::HandoverEnv env) {
  // The claim carries the running executable's artifact hash and the current Unix time in
  // milliseconds. A build-info failure is returned unchanged.
  auto info = get_build_info();
  if (!info) return std::unexpected(std::move(info.error()));
  auto claim = handover::claim_handover_authorization(handover::resolve_runtime_dir(), env, info->artifactSha256,
                                                      module::unix_time_millis());
  if (!claim) {
    return std::unexpected(WorkerError::node_lock_unavailable(
        node_lock::get_node_lock_path(), IoError::custom(IoKind::Other, claim.error().to_string())));
  }
  return {};
}

asio::awaitable<std::uint8_t> run_daemon_start() {
  const auto handover_env = handover::read_handover_env();
  const std::string lock_path = node_lock::get_node_lock_path();
  auto acquired = node_lock::acquire_node_lock(lock_path);
  std::optional<node_lock::NodeLock> lock;
  if (acquired) {
    // If the lock is free while a handover environment is set, no old generation is holding it.
    // The acquired lock is then released at once and the start is refused rather than run without
    // a takeover.
    if (handover_env) {
      acquired->reset();
      co_return fail(WorkerError::node_lock_unavailable(
          lock_path, IoError::custom(IoKind::Other, "handover replacement started without a live lock holder")));
    }
    lock = std::move(*acquired);
  } else if (acquired.error().kind() == WorkerError::Kind::NodeLockHeld && handover_env) {
    auto claim = co_await rt::offload(claim_as_replacement, *handover_env);
    if (!claim) co_return fail(claim.error());
    // After a successful claim, the daemon goes on with a NodeLock built from std::nullopt rather
    // than an acquired one. complete_replacement_takeover below receives this lock together with
    // lock_path.
    lock = node_lock::new_node_lock(std::nullopt);
  } else {
    co_return fail(acquired.error());
  }

  const auto executor = co_await asio::this_coro::executor;
  const rt::ClockPtr clock = rt::process_clock();
  if (handover_env) {
    // Owned by the process's runtime: it ends by itself once the takeover is
    // complete, or with the runtime when the daemon stops.
    rt::spawn(executor, handover::complete_replacement_takeover(clock, lock_path, *lock), "replacement-takeover")
        .detach();
  }
  // `lock` is engaged on every path that reaches here, because each branch that leaves it empty
  // has already returned. When rollback_crash_looping_update returns false, the lock is released
  // and the process exits with kExitRolledBack (70) instead of starting the daemon.
  if (!handover::rollback_crash_looping_update(executor, clock)) {
    lock->reset();
    co_return kExitRolledBack;
  }

  // The daemon's verification markers vouch under the key in its state
  // directory.
  weights::use_marker_key_at(weights::worker_marker_key_path());
  auto result = co_await daemon::run_worker_daemon(clock);
  if (!result) co_return fail(result.error());
  co_return kExitOk;
}

// An identity that already loads makes enroll a no-op that exits 0, so repeating the command never
// replaces a persisted identity. The URL is checked before this, so a malformed URL still fails.
asio::awaitable<std::uint8_t> run_enroll(const std::vector<std::string>& args) {
  const auto url = cli_flag_value(args, "--controller");
  if (!url) co_return fail(WorkerError::config("enroll needs --controller wss://host:port"));
  if (auto valid = validate_controller_authority(*url); !valid) co_return fail(valid.error());

  const auto identity_dir = identity::resolve_identity_dir();
  if (identity::load_worker_identity(identity_dir)) {
    log::info(kTarget, "already enrolled; keeping the persisted identity");
    co_return kExitOk;
  }

  std::string token;
  // --token-stdin wins over --token when both are given. Standard input is read to its end on the
  // blocking pool, then checked for a bad stream and for UTF-8, and only then trimmed.
  if (has_arg(args, "--token-stdin")) {
    auto input = co_await rt::offload([] {
      std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      // Only badbit counts as a read failure here.
      return std::make_pair(text, std::cin.bad());
    });
    if (input.second) co_return fail(WorkerError::io(IoError::custom(IoKind::Other, "cannot read standard input")));
    if (!text::is_valid_utf8(input.first)) {
      co_return fail(WorkerError::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    token = std::string(text::trim_unicode(input.first));
  } else if (auto flag = cli_flag_value(args, "--token")) {
    token = *flag;
  }
  // An empty token is a config error, whether it came from empty or whitespace-only input or from
  // no token flag at all.
  if (token.empty()) {
    co_return fail(WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)"));
  }

  print_out("[worker] enrolling against " + *url + " ...\n");
  // The controller URL and the token are passed as arguments to the offloaded call rather than
  // captured by reference.
  auto enrolled = co_await rt::offload(
      [](std::string controller, std::string secret) { return enroll::enroll_with_token(controller, secret); }, *url,
      token);
  if (!enrolled) co_return fail(enrolled.error());
  print_out("[worker] enrolled. Identity persisted under " + identity_dir.string() +
            ". Start the daemon with `gpu-morvane-worker`.\n");
  co_return kExitOk;
}

asio::awaitable<std::uint8_t> run_apply() {
  const auto executor = co_await asio::this_coro::executor;
  // Runs the same crash-loop rollback check as the daemon start and exits 70 when it rolls back.
  if (!handover::rollback_crash_looping_update(executor, rt::process_clock())) co_return kExitRolledBack;
  const auto manifest_path = manifest::resolve_manifest_path();
  const auto runtime_dir = handover::resolve_runtime_dir();
  auto manifest = manifest::read_manifest_file(manifest_path);
  if (!manifest) co_return fail(WorkerError::config("cannot read manifest: " + manifest.error().to_string()));
  // An image that is empty or only whitespace marks a worker-only node, so apply refuses it as a
  // config error.
  if (text::trim_unicode(manifest->image).empty()) {
    co_return fail(WorkerError::config("manifest declares no app container — this is a worker node, nothing to apply"));
  }
  // The bind policy is gathered on this coroutine's executor before the blocking apply runs. The
  // lambda holds references to locals, which stay valid because this coroutine waits for the
  // offload to finish.
  auto gathering = bind_policy::gather_bind_policy(docker::connect_docker(), rt::process_clock());
  const bind_policy::BindPolicy policy = co_await std::move(gathering);
  auto report = co_await rt::offload(
      [&manifest, &manifest_path, &runtime_dir, &policy] {
        return appcontainer::apply_app_container_exclusive(*manifest, manifest_path, runtime_dir,
                                                            {.clock = rt::process_clock(), .policy = policy});
      });
  if (!report) co_return fail(WorkerError::config(report.error()));
  print_out(report->dump() + "\n");
  co_return kExitOk;
}

asio::awaitable<std::uint8_t> run_install(const std::vector<std::string>& args) {
  // The verb is dropped so the parser sees only its options. args holds at least one element here,
  // since run_cli dispatched on args[0].
  auto parsed = parse_install_manifest_args(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) co_return fail(parsed.error());
  auto done = co_await rt::offload([&parsed] {
    // The install writes its own progress and errors straight to stdout and stderr.
    return manifest::run_install_manifest(parsed->from, parsed->own_env, parsed->reset, std::cout, std::cerr);
  });
  if (!done) co_return fail(done.error());
  co_return kExitOk;
}

}  // namespace

// --build-info is checked before --version/-V, so it takes precedence. Logging is started only on
// the build-info failure path, because this runs before run_cli initialises logging.
std::optional<std::uint8_t> run_cli_without_runtime(const std::vector<std::string>& args) {
  if (has_arg(args, "--build-info")) {
    auto info = get_build_info();
    if (!info) {
      log::init_logging();
      log::error(kTarget, "cannot inspect the running executable", {{"error", info.error()}});
      return kExitError;
    }
    print_out(write_build_info_json(*info) + "\n");
    return kExitOk;
  }
  if (has_arg(args, "--version") || has_arg(args, "-V")) {
    print_out("gpu-morvane-worker " + std::string(build_id()) + "\n");
    return kExitOk;
  }
  return std::nullopt;
}

// An empty command line starts the daemon, so args[0] is read only when args is non-empty.
bool is_daemon_command(const std::vector<std::string>& args) { return args.empty() || args[0] == "run"; }

asio::awaitable<std::uint8_t> run_cli(std::vector<std::string> args) {
  // Runtime-free flags are answered before any verb is looked at. For example, `enroll --version`
  // prints the version and exits 0.
  if (auto done = run_cli_without_runtime(args)) co_return *done;

  log::init_logging();

  if (auto refusal = refused_flag_line(args)) {
    print_err(*refusal);
    co_return kExitError;
  }
  // Every argument must be valid UTF-8, including flag values, before any verb runs.
  for (const auto& a : args) {
    if (!text::is_valid_utf8(a)) {
      print_err("[worker] arguments must be valid UTF-8 text\n");
      co_return kExitError;
    }
  }

  // is_daemon_command covers the empty case, so the args[0] reads below always have at least one
  // argument.
  if (is_daemon_command(args)) co_return co_await run_daemon_start();
  if (args[0] == "enroll") co_return co_await run_enroll(args);
  if (args[0] == "apply") co_return co_await run_apply();
  if (args[0] == "install-manifest") co_return co_await run_install(args);
  // Any other first argument, including a stray flag, is an unknown subcommand and exits 1.
  print_err("[worker] unknown subcommand '" + args[0] + "' (expected: enroll | apply | install-manifest | run)\n");
  co_return kExitError;
}

}  // namespace mrvn::cli
