/*
 * Works out where containerd keeps its data by combining two sources: its configuration files,
 * read as containerd reads them, and the plugin roots a running containerd reports.
 * `read_containerd_config_root` walks the top file and everything it imports, breadth first, with
 * `parse_containerd_config` parsing each one. It merges the last `root` and `state` set and every
 * plugin root it finds. `learn_containerd_roots` runs that blocking read on the blocking pool,
 * then connects to the first socket that answers and asks for plugin roots. It hands both results
 * to `decide_containerd_roots`. The pure helpers keep no state between calls.
 */
#include "containerd/containerd_root.hpp"

#include <glob.h>

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>

#include "containerd/containerd_socket.hpp"
#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"

// Both macros must be defined before the include. With exceptions off, `toml::parse` returns a
// `parse_result` that holds either a table or an error, and the check on `parsed` below depends on
// that instead of on a thrown exception.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace mrvn::containerd {

namespace fs = std::filesystem;

namespace {

// Each configuration file, imported ones included, may be at most 1 MiB (1 << 20 bytes) for
// `read_small_regular_file`.
constexpr std::size_t kConfigFileCap = 1 << 20;
// Imports beyond this many files are not followed: the reading is then
// incomplete.
constexpr std::size_t kConfigFilesCap = 256;

// A byte order mark is stripped only once, at the very start of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Any `*`, `?` or `[` anywhere in the path makes it a glob pattern, so a literal file name holding
// one of them is expanded rather than read as written.
bool is_pattern(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// The files an import names: a path relative to the directory of the file
// that names it; a pattern gives its matches, sorted, and containerd
// expands a relative one from its working directory, "/" as a service.
std::expected<std::vector<fs::path>, std::string> resolve_import(const fs::path& from, const std::string& import) {
  // Normalising first collapses "." and ".." parts. For example, "conf.d/../extra.toml" becomes
  // "extra.toml" before the absolute test.
  fs::path path = fs::path(import).lexically_normal();
  const bool pattern = is_pattern(path.native());
  if (!path.is_absolute()) path = ((pattern ? fs::path("/") : from.parent_path()) / path).lexically_normal();
  if (!pattern) return std::vector<fs::path>{path};
  glob_t found{};
  // `GLOB_PERIOD` lets wildcards match names that begin with a dot. Without `GLOB_NOSORT`, glob
  // returns its matches sorted.
  const int rc = ::glob(path.c_str(), GLOB_PERIOD, nullptr, &found);
  std::vector<fs::path> out;
  if (rc == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // A pattern that matches nothing gives an empty list and is not an error. Any other glob failure
  // makes the whole reading unreadable.
  if (rc != 0 && rc != GLOB_NOMATCH) return std::unexpected("cannot expand " + path.native());
  return out;
}

// The returned verdict keeps only the problem. Any root, state or plugin root gathered from
// earlier files is dropped.
ContainerdConfigRoot unreadable(std::string problem) {
  ContainerdConfigRoot out{.state = ContainerdConfigRoot::State::Unreadable};
  out.problem = std::move(problem);
  return out;
}

// The string at `key` of `table`: none when absent or empty; an error
// naming `what` when it is not a string.
std::expected<std::optional<std::string>, std::string> optional_string(const toml::table& table,
                                                                       std::string_view key, const std::string& what) {
  // An empty string is treated exactly like an absent key. So `root = ""` leaves the default in
  // place and does not override an earlier file.
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* value = node->as_string();
  if (value == nullptr) return std::unexpected(what + " is not a string");
  if (value->get().empty()) return std::nullopt;
  return value->get();
}

// This accepts only strings that begin with "/" and hold no NUL byte. Unlike the plugin path
// check, it does not normalise the string first.
bool absolute_path(const std::string& path) { return path.starts_with('/') && path.find('\0') == std::string::npos; }

}  // namespace

std::expected<ContainerdConfigFile, std::string> parse_containerd_config(std::string_view text) {
  // toml++ 3.3 reaches undefined behaviour on some non-ASCII characters
  // (its Unicode tables miss ranges it treats as unreachable): only ASCII
  // after a byte order mark is handed to it.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Every byte is checked, so a single byte of 0x80 or above fails the whole file, even inside a
  // TOML comment.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(std::string("holds characters other than ASCII"));
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& error = parsed.error();
    return std::unexpected("not TOML: " + std::string(error.description()) + " (line " +
                           std::to_string(error.source().begin.line) + ")");
  }
  const toml::table& table = parsed.table();
  ContainerdConfigFile out;
  // Each key doubles as the name used in the error text, which gives for example "state is not a
  // string".
  for (const auto& [key, field] : {std::pair{"root", &out.root}, std::pair{"state", &out.state}}) {
    auto value = optional_string(table, key, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) *field = std::move(**value);
  }
  if (const toml::node* plugins = table.get("plugins")) {
    const auto* list = plugins->as_table();
    if (list == nullptr) return std::unexpected(std::string("plugins is not a table"));
    // Only tables directly under `plugins` are inspected. A plugin entry that is not a table is
    // skipped, and tables nested deeper are not searched.
    for (const auto& [id, plugin] : *list) {
      const auto* settings = plugin.as_table();
      if (settings == nullptr) continue;
      // When a plugin sets both `root_path` and `root`, both are kept, in that order.
      for (const char* key : {"root_path", "root"}) {
        auto value = optional_string(*settings, key, "plugins." + std::string(id.str()) + "." + key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value) out.plugin_roots.push_back(std::move(**value));
      }
    }
  }
  // A single non-string entry fails the whole file. Entries are kept exactly as written and are
  // resolved later, by `read_containerd_config_root`.
  if (const toml::node* imports = table.get("imports")) {
    const auto* list = imports->as_array();
    if (list == nullptr) return std::unexpected(std::string("imports is not an array"));
    for (const toml::node& item : *list) {
      const auto* value = item.as_string();
      if (value == nullptr) return std::unexpected(std::string("imports holds something other than a string"));
      out.imports.push_back(value->get());
    }
  }
  return out;
}

ContainerdConfigRoot read_containerd_config_root(const fs::path& config) {
  // The result starts as `Read`. It becomes `Absent` only when the top file itself is missing.
  ContainerdConfigRoot out{.state = ContainerdConfigRoot::State::Read};
  // Imports are appended to the back of the queue, so files are read breadth first. For example,
  // the top file's imports are read before the imports of its first import.
  std::deque<fs::path> pending{config};
  std::set<fs::path> loaded;
  while (!pending.empty()) {
    const fs::path path = std::move(pending.front());
    pending.pop_front();
    // Paths are compared after lexical normalisation only. A file imported twice, or an import
    // cycle, is therefore read once. The same file reached through a symbolic link counts as a
    // different path.
    if (!loaded.insert(path).second) continue;
    // The count includes the file just inserted. So 256 distinct files are read, and a 257th makes
    // the whole configuration unreadable.
    if (loaded.size() > kConfigFilesCap) {
      return unreadable("more than " + std::to_string(kConfigFilesCap) + " files are imported");
    }
    auto text = files::read_small_regular_file(path, kConfigFileCap, files::FollowLinks::Yes);
    if (!text) {
      // Only a missing top file means containerd's defaults apply. A missing file named by an
      // import is unreadable.
      if (path == config && text.error().kind() == IoKind::NotFound) return ContainerdConfigRoot{};
      return unreadable("cannot read " + path.native() + ": " + text.error().to_string());
    }
    auto file = parse_containerd_config(*text);
    if (!file) return unreadable(path.native() + ": " + file.error());
    // Each file that sets `root` or `state` overwrites the value from earlier files, so the last
    // file in queue order wins.
    for (const auto& [name, set, field] : {std::tuple{"root", &file->root, &out.root},
                                             std::tuple{"state", &file->state, &out.state_dir}}) {
      if (!*set) continue;
      if (!absolute_path(**set)) return unreadable(path.native() + ": " + name + " is not an absolute path");
      *field = fs::path(**set);
    }
    // Plugin roots add up across all files, with exact duplicates dropped, in the order they were
    // first seen.
    for (const auto& root : file->plugin_roots) {
      if (!absolute_path(root)) return unreadable(path.native() + ": a plugin's root is not an absolute path");
      if (std::ranges::find(out.plugin_roots, fs::path(root)) == out.plugin_roots.end()) {
        out.plugin_roots.emplace_back(root);
      }
    }
    for (const auto& import : file->imports) {
      auto files = resolve_import(path, import);
      if (!files) return unreadable(path.native() + ": " + files.error());
      pending.insert(pending.end(), files->begin(), files->end());
    }
  }
  return out;
}

// For example, a content plugin with type "io.containerd.content.v1", id "content" and root
// "/var/lib/containerd/io.containerd.content.v1.content" gives "/var/lib/containerd". The first
// matching plugin sets the answer, but a content plugin replaces it and ends the search.
std::optional<fs::path> containerd_root_of_plugins(const std::vector<PluginRoot>& plugins) {
  std::optional<fs::path> found;
  for (const auto& plugin : plugins) {
    const fs::path root = fs::path(plugin.root).lexically_normal();
    if (!root.is_absolute() || root.filename() != plugin.type + "." + plugin.id) continue;
    if (root.parent_path() == root) continue;
    const bool content = plugin.type == "io.containerd.content.v1";
    if (!found || content) found = root.parent_path();
    if (content) break;
  }
  return found;
}

// Example: with the root at "/var/lib/containerd", a snapshotter root under it is left out, while
// a `root_path` of "/data/snap" is added. A later root that contains an earlier kept one is still
// added, because only "at or under a kept root" is tested.
std::vector<fs::path> containerd_roots_of_plugins(const std::vector<PluginRoot>& plugins) {
  std::vector<fs::path> out;
  if (auto root = containerd_root_of_plugins(plugins)) out.push_back(std::move(*root));
  for (const auto& plugin : plugins) {
    const fs::path root = fs::path(plugin.root).lexically_normal();
    // The NUL check runs on the raw string, because a NUL byte would survive normalisation.
    if (!root.is_absolute() || plugin.root.find('\0') != std::string::npos) continue;
    const bool held =
        std::ranges::any_of(out, [&root](const fs::path& kept) { return paths::at_or_under(root, kept); });
    if (!held) out.push_back(root);
  }
  return out;
}

// The running containerd's roots come first, then the configuration's, with duplicates dropped
// through `add`. When the configuration is absent, the default root is added even if the running
// containerd named other roots.
ContainerdDataRoots decide_containerd_roots(const fs::path& config_path, const ContainerdConfigRoot& config,
                                            const std::expected<std::vector<fs::path>, std::string>& running) {
  ContainerdDataRoots out;
  const auto add = [&out](const fs::path& root) {
    if (std::ranges::find(out.roots, root) == out.roots.end()) out.roots.push_back(root);
  };
  if (running) std::ranges::for_each(*running, add);
  switch (config.state) {
    case ContainerdConfigRoot::State::Absent: add(fs::path(kDefaultRoot)); break;
    case ContainerdConfigRoot::State::Read:
      add(config.root.value_or(fs::path(kDefaultRoot)));
      if (config.state_dir) add(*config.state_dir);
      std::ranges::for_each(config.plugin_roots, add);
      break;
    case ContainerdConfigRoot::State::Unreadable:
      // An unreadable configuration adds nothing. If containerd answered, the roots come from that
      // answer alone and `unknown` stays empty.
      if (!running) {
        out.unknown = "containerd's data root cannot be determined: its configuration " + config_path.native() +
                      " cannot be read fully (" + config.problem + ") and no containerd answers (" + running.error() +
                      ")";
      }
      break;
  }
  return out;
}

boost::asio::awaitable<ContainerdDataRoots> learn_containerd_roots(ContainerdRootQuery query) {
  const fs::path config_path = query.config;
  ContainerdConfigRoot config = co_await rt::offload(&read_containerd_config_root, config_path);
  std::vector<std::string> sockets = query.sockets ? *query.sockets : find_containerd_socket();
  // This placeholder error is overwritten on every branch below, so `decide_containerd_roots`
  // never sees it.
  std::expected<std::vector<fs::path>, std::string> running = std::unexpected(std::string());
  auto channel = co_await connect_containerd_to(std::move(sockets), query.limits);
  if (!channel) {
    running = std::unexpected(channel.error());
  } else {
    auto plugins = co_await get_containerd_plugin_roots(*channel);
    if (!plugins) {
      running = std::unexpected(plugins.error());
    } else if (auto roots = containerd_roots_of_plugins(*plugins); !roots.empty()) {
      running = std::move(roots);
    } else {
      running = std::unexpected(std::string("its plugins name no root"));
    }
  }
  co_return decide_containerd_roots(config_path, config, running);
}

}  // namespace mrvn::containerd
