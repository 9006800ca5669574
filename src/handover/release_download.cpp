/*
 * Downloads a release artifact over HTTP into a temporary file without a name, enforcing a byte
 * cap both before and during the body. download_artifact opens the file, then the stream, checks
 * the status and any announced length, hands a FileSink to the stream and awaits deliveries until
 * the end; after a failed delivery the sink's flags decide which error is reported.
 * read_artifact_text reads the file back at explicit offsets, so it does not depend on the
 * descriptor's current offset.
 */
#include "handover/release_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "http/http_client.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"

namespace mrvn::handover {

namespace {

// An unnamed file in `dir`; where the file system cannot make one, a named
// file removed at once.
IoResult<UniqueFd> open_temporary(const std::filesystem::path& dir) {
  // O_TMPFILE makes a file with no directory entry, open for reading and writing.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  const int err = errno;
  // Only these errors mean the file system cannot make unnamed files; any other error, such as
  // denied permission, is returned as it is.
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::unexpected(IoError::from_errno(err));
  auto uuid = files::generate_uuid_v4();
  if (!uuid) return std::unexpected(IoError::custom(IoKind::Other, uuid.error().to_string()));
  // A random name keeps concurrent downloads apart; O_EXCL with O_NOFOLLOW refuses an existing
  // file or link of that name.
  const std::filesystem::path path = dir / (".mrvn-artifact." + *uuid + ".tmp");
  fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error());
  ::unlink(path.c_str());
  return fd;
}

// Writes the body into the file on the transfer's thread, refusing the
// piece that would cross the cap. Read by the downloader only after the
// stream reported its end or failure (the stream's lock orders them).
class FileSink final : public http::BodySink {
 public:
  FileSink(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}

  bool take(std::string_view bytes) override {
    // Compared as cap minus written, which stays non-negative because written never exceeds cap;
    // with cap 100 and 90 written, a 10-byte piece is taken and an 11-byte piece refused.
    if (bytes.size() > cap_ - written_) {
      over_cap_ = true;
      return false;
    }
    if (auto wrote = files::write_all(fd_, bytes); !wrote) {
      // Returning false stops the transfer; the stored error tells the downloader why.
      write_error_ = wrote.error();
      return false;
    }
    written_ += bytes.size();
    return true;
  }

  std::uint64_t written() const { return written_; }
  bool over_cap() const { return over_cap_; }
  const std::optional<IoError>& write_error() const { return write_error_; }

 private:
  int fd_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  bool over_cap_ = false;
  std::optional<IoError> write_error_;
};

}  // namespace

boost::asio::awaitable<std::expected<ArtifactFile, std::string>> download_artifact(std::string url, std::uint64_t cap,
                                                                                   std::filesystem::path dir,
                                                                                   std::chrono::milliseconds timeout) {
  auto client = http::HttpClient::create();
  if (!client) co_return std::unexpected("cannot build http client: " + client.error());
  auto fd = open_temporary(dir);
  if (!fd) co_return std::unexpected("cannot create a temporary file in " + dir.string() + ": " + fd.error().to_string());

  http::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  auto opened = co_await client->open_stream(std::move(request));
  if (!opened) co_return std::unexpected("download " + url + ": " + opened.error().message);
  const std::unique_ptr<http::HttpStream> stream = std::move(*opened);
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected("download " + url + ": HTTP " + std::to_string(stream->status()));
  }
  // An absent or non-numeric length is ignored here; the sink's cap still bounds the body.
  if (const auto length = stream->header("content-length")) {
    if (const auto announced = env::parse_decimal_u64(*length); announced && *announced > cap) {
      co_return std::unexpected("download " + url + ": body announces " + std::to_string(*announced) +
                                " bytes, cap is " + std::to_string(cap));
    }
  }

  auto sink = std::make_shared<FileSink>(fd->get(), cap);
  // The sink is shared with the stream; its fields are read only after next_delivery reports the
  // end or a failure.
  stream->deliver_to(sink, false);
  for (;;) {
    auto state = co_await stream->next_delivery();
    // A failed delivery is reported by cause: the cap first, then a write error, and only
    // otherwise the stream's own error.
    if (!state) {
      if (sink->over_cap()) {
        co_return std::unexpected("download " + url + ": body exceeds the " + std::to_string(cap) + "-byte cap");
      }
      if (sink->write_error()) {
        co_return std::unexpected("download " + url + ": cannot write " + dir.string() + ": " +
                                  sink->write_error()->to_string());
      }
      co_return std::unexpected("read body " + url + ": " + state.error().message);
    }
    // Any other state means more body may follow, so the loop waits again.
    if (*state == http::DeliveryState::Ended) break;
  }
  ArtifactFile file;
  file.fd = std::move(*fd);
  // The size is what the sink actually wrote, not the announced length.
  file.size = sink->written();
  co_return file;
}

IoResult<std::string> read_artifact_text(const ArtifactFile& file) {
  // Sized by the recorded size; pread leaves the descriptor's own offset untouched.
  std::string text(file.size, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(file.fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // A read of zero before the recorded size is reached means the file became shorter.
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the file is shorter than downloaded"));
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace mrvn::handover
