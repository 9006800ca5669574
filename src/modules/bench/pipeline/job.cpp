/*
 * Writes the job file the benchmark program reads and interprets what the program prints.
 * job_file_json builds the JSON object, and write_job_file creates the file exclusively with mode
 * 0600. OutputLines splits the program's byte stream into lines and drops any line longer than its
 * cap whole; each line it delivers can be classified by parse_bench_output_line. OutputTail keeps
 * a bounded, UTF-8-aligned tail of the output for failure text, and collect_output_tail drains a
 * descriptor into one.
 */
#include "modules/bench/pipeline/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "json/object_writer.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"

namespace mrvn::bench {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

/// The line without its "\r" (the "\n" is already gone), made valid UTF-8.
std::string clean_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::to_valid_utf8(line);
}

}  // namespace

json::Value job_file_json(const JobFileContent& c) {
  json::Value gpus = json::Value::array();
  for (const std::int64_t id : c.gpu_ids) gpus.push_back(id);
  std::optional<std::string> corpus;
  if (c.corpus_dir) corpus = c.corpus_dir->string();
  return json::ObjectWriter()
      .required("baseUrl", "http://" + c.engine_host + ":" + std::to_string(c.api_port))
      .required("model", c.payload->model.hfRepo)
      .required("profile", c.run->loadProfile)
      .nullable("objective", c.payload->objective)
      .nullable("pruning", c.run->pruning)
      .required("maxParallel", c.payload->maxParallelRequests)
      .required("gpuIds", std::move(gpus))
      .optional("lockedClockMhz", c.params.lockedClockMhz)
      .optional("cpuPhysicalCores", c.params.cpuPhysicalCores)
      .optional("pcieMinGen", c.params.pcieMinGen)
      .optional("pcieMinWidth", c.params.pcieMinWidth)
      .optional("pcieBandwidthGbps", c.params.pcieBandwidthGbps)
      .optional("corpusDir", corpus)
      .take();
}

std::filesystem::path job_file_path(const std::filesystem::path& runtime_dir, std::int64_t result_id) {
  // The milliseconds make each write for the same result a new name, which matters because
  // write_job_file opens with O_EXCL.
  return runtime_dir /
         ("bench-job-" + std::to_string(result_id) + "-" + std::to_string(module::unix_time_millis()) + ".json");
}

std::expected<void, std::string> write_job_file(const std::filesystem::path& path, const JobFileContent& content) {
  auto text = json::write_compact(job_file_json(content));
  if (!text) return std::unexpected(text.error().message());
  // O_EXCL fails on an existing file and O_NOFOLLOW on a link; fchmod then sets 0600 whatever the
  // umask. Any failure after creation unlinks the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error().to_string());
  if (::fchmod(fd.get(), 0600) != 0) {
    const auto error = IoError::last_os_error().to_string();
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  if (auto written = files::write_all(fd.get(), *text); !written) {
    ::unlink(path.c_str());
    return std::unexpected(written.error().to_string());
  }
  return {};
}

BenchOutputEvent parse_bench_output_line(std::string_view line) {
  auto value = json::parse(line);
  // Output that is not a JSON object with a string "event" is ignored.
  if (!value || !value->is_object()) return std::monostate{};
  const auto event = value->find("event");
  if (event == value->end() || !event->is_string()) return std::monostate{};
  const auto& word = event->get_ref<const std::string&>();
  if (word == "result") return ResultEvent{std::move(*value)};
  // "phase" and "point" both need a string "phase"; only "point" may add a concurrency, read with
  // as_u32.
  if (word != "phase" && word != "point") return std::monostate{};
  const auto phase = value->find("phase");
  if (phase == value->end() || !phase->is_string()) return std::monostate{};
  PhaseUpdate update{phase->get<std::string>(), std::nullopt};
  if (word == "point") {
    const auto concurrency = value->find("concurrency");
    if (concurrency != value->end()) update.concurrency = json::as_u32(*concurrency);
  }
  return update;
}

// pending_ carries a partial line from one call to the next, and skipping_ drops the rest of an
// overlong line until its newline. With max_line_ 10, "0123456789\r" (11 bytes) is kept, but a
// twelfth byte makes the whole line be dropped, never delivered in part.
void OutputLines::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      if (pending_.size() + piece.size() > max_line_ + 1) {  // + 1: a "\r" that goes with the end
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) line(clean_line(pending_));
    pending_.clear();
    // A newline ends any skipping, so the next line is read normally.
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void OutputLines::finish(const std::function<void(std::string_view)>& line) {
  // An unterminated last line is delivered; one being skipped is not.
  if (!skipping_ && !pending_.empty()) line(clean_line(pending_));
  pending_.clear();
  skipping_ = false;
}

void OutputTail::append_line(std::string_view line) {
  text_.append(clean_line(line));
  text_.push_back('\n');
  // exchange also resets the flag, so a cut forces only one trim.
  const bool cut = std::exchange(cut_line_, false);
  if (text_.size() <= kHigh && !cut) return;
  // Keeps the last kKeep bytes, moved forward past continuation bytes so the tail starts at a
  // character boundary.
  std::size_t start = text_.size() - kKeep;
  while (start < text_.size() && is_continuation(text_[start])) ++start;
  text_.erase(0, start);
}

void OutputTail::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    pending_.append(bytes.substr(0, nl));
    if (nl == std::string_view::npos) {
      // Only the end of a line this long can stay in the tail.
      // (a few bytes more, so that a character cut in two falls outside).
      if (pending_.size() > kHigh) {
        pending_.erase(0, pending_.size() - kKeep - 8);
        // Makes the next append_line trim to kKeep even if the total stays under kHigh, dropping
        // the eight extra bytes and any character they cut.
        cut_line_ = true;
      }
      return;
    }
    append_line(pending_);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

std::string OutputTail::finish() {
  if (!pending_.empty()) append_line(pending_);
  pending_.clear();
  // text_ is moved out, so a tail is meant to be finished once.
  return std::move(text_);
}

// Reads until end of file; EINTR is retried, and any other read error ends the loop like end of
// file, keeping what was read. The descriptor is owned here and closed on return.
std::string collect_output_tail(UniqueFd fd) {
  OutputTail tail;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return tail.finish();
}

}  // namespace mrvn::bench
