/*
 * Performs HTTP requests through libcurl in two ways. A one-shot request is set up on an easy
 * handle on a blocking-pool thread and driven to its end on a private multi handle, while
 * callbacks fill a Transfer with headers and body. The awaitable get() sets a shared cancel flag
 * when its frame ends, and the pool thread stops at its next progress callback. Streamed GETs of
 * one client share a StreamDriver thread that owns a multi handle, an epoll set and an eventfd,
 * and takes Add, Resume and Abort operations from HttpStream. Each stream's StreamCore, guarded by
 * its mutex, is where the driver's callbacks queue body pieces or hand them to a sink, and where
 * the reader waits on its notify.
 */
#include "http/http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/notify.hpp"

#include "lib/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::http {

namespace {

// A function-local static, so libcurl's global initialisation runs once, on the first create() or
// open_stream(), and every later call returns that same result.
CURLcode global_init_result() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer fill in.
struct Transfer {
  HttpResponse response;
  // Unset means the body has no size limit.
  std::optional<std::size_t> max_body;
  bool too_large = false;
  // Points at the caller's flag, a shared pointer that may be empty; an empty flag never cancels.
  const CancelFlag* cancel = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Compares n with the room left instead of adding it to the stored size, so the sum cannot
  // overflow. With a limit of 100 and 90 bytes stored, a 20-byte piece is refused. too_large lets
  // error_of tell this CURLE_WRITE_ERROR from other write failures.
  if (t.max_body && n > *t.max_body - t.response.body.size()) {
    t.too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (interim, redirect or final): only the last one counts.
    t.response.headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Lines with no colon, including the blank line that ends a head, are dropped. Names keep
    // their case and values are trimmed.
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // error_of turns into Cancelled.
  return *t.cancel && (*t.cancel)->load(std::memory_order_acquire) ? 1 : 0;
}

// Every descriptor of the worker is close-on-exec, the library's too.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Adding SOCK_CLOEXEC to the type makes the socket close-on-exec from the moment it is created.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Reads the process's descriptor numbers from /proc/self/fd. When the directory cannot be opened
// the set is empty, and new_multi_handle then marks nothing.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // Skips . and ..; every other entry is named by its descriptor number.
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  // The directory's own descriptor closes right after, so it is left out of the set.
  fds.erase(own);
  ::closedir(dir);
  return fds;
}

// libcurl makes a multi handle's wake-up socket pair without SOCK_CLOEXEC
// and has no hook for it: what opened while the handle was made is marked
// close-on-exec at once (every descriptor of the worker is).
CURLM* new_multi_handle() {
  const std::set<int> before = open_descriptors();
  CURLM* multi = curl_multi_init();
  for (const int fd : open_descriptors()) {
    // Descriptors that were already open are left alone, so only those opened during
    // curl_multi_init (by it or by another thread) are marked.
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

// One transfer to its end, as curl_easy_perform runs it, on a multi handle
// made by new_multi_handle: curl_easy_perform would make its own, whose
// wake-up pair a program started meanwhile would inherit.
CURLcode perform_transfer(CURL* easy) {
  CURLM* multi = new_multi_handle();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  // The easy handle was never added on this path, so only the multi handle is freed.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  bool done = false;
  while (!done) {
    int running = 0;
    // A multi-level error has no easy-level code of its own, so it is reported as
    // CURLE_RECV_ERROR.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    // Drains every pending message. Only a DONE message for this handle ends the loop, with that
    // transfer's own result.
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    // With nothing running and no DONE message, the loop stops instead of polling forever.
    if (!done && running == 0) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // Waits up to 1000 ms for socket activity, or less when libcurl's next timeout comes sooner.
    if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // The handle is removed before the multi handle is freed, so the easy handle stays valid for the
  // status read and its cleanup in get_blocking.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

HttpError error_of(CURLcode code, const char* detail, const Transfer& t, std::chrono::milliseconds limit) {
  // Prefers the text libcurl wrote to the error buffer and falls back to the generic message for
  // the code.
  const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // The message quotes the limit in force, e.g. "request timed out after 5000 ms".
      return HttpError{HttpErrorKind::Timeout, "request timed out after " + std::to_string(limit.count()) + " ms",
                       t.response.status};
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // CURLE_WRITE_ERROR means too large only when on_body refused the piece.
      // CURLE_FILESIZE_EXCEEDED comes from the announced-length check. Any other write error falls
      // through to Transport.
      if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return HttpError{HttpErrorKind::BodyTooLarge,
                         "response body exceeds " + std::to_string(t.max_body.value_or(0)) + " bytes",
                         t.response.status};
      }
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError{HttpErrorKind::Cancelled, "request cancelled", t.response.status};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Status 0, since no answer can come for a URL libcurl refuses.
      return HttpError{HttpErrorKind::InvalidRequest, text, 0};
    default:
      break;
  }
  return HttpError{HttpErrorKind::Transport, text, t.response.status};
}

HttpResult<HttpResponse> perform_get(HttpClient client, HttpRequest request, CancelFlag cancel) {
  // Takes its arguments by value, so the blocking call works on its own client, request and flag.
  return client.get_blocking(request, cancel);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // A linear search that ignores ASCII case. The first match wins, so a repeated header gives its
  // first value.
  for (const auto& [field, value] : headers) {
    if (text::equals_ignore_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

// Copies of a client share the DriverSlot, and so share one stream driver.
HttpClient::HttpClient(HttpClientOptions options) : options_(options), driver_slot_(std::make_shared<DriverSlot>()) {}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  // The cached result makes a failed initialisation permanent for the process.
  if (const CURLcode code = global_init_result(); code != CURLE_OK) {
    return std::unexpected(std::string("cannot initialise libcurl: ") + curl_easy_strerror(code));
  }
  return HttpClient(options);
}

HttpResult<HttpResponse> HttpClient::get_blocking(const HttpRequest& request, const CancelFlag& cancel) const {
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot create a transfer", 0});
  CURL* h = easy.get();

  HeaderList fields;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns the list's head, or null on failure. On null the old list is still
    // owned by fields and is freed on return.
    curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory", 0});
    (void)fields.release();
    fields.reset(grown);
  }

  Transfer t;
  t.max_body = request.max_body;
  t.cancel = &cancel;
  // Zeroed, so a failure that writes no detail leaves it empty and error_of uses
  // curl_easy_strerror.
  char detail[CURL_ERROR_SIZE] = {};
  // A per-request timeout overrides the client's default. Zero or less sets no overall limit.
  const std::chrono::milliseconds limit = request.timeout.value_or(options_.timeout);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only http and https are allowed. Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which
  // error_of reports as InvalidRequest.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // The size is set first, so COPYPOSTFIELDS copies exactly that many bytes, embedded zeros
    // included. The copy lets libcurl keep the body without relying on request.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }
  // HEAD sets NOBODY, so no body is expected. Any other method, or GET with a body, is sent by
  // name as given. A body on its own would otherwise make libcurl send POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress must be on for the XFERINFO callback to run, and that callback is the only place
  // cancellation is checked.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (fields) curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Applies to the body after any header lines.
  if (request.max_body) {
    // Refused before the body when the answer announces its length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  const CURLcode code = perform_transfer(h);
  long status = 0;
  // The status is read even after a failure, so errors carry it (e.g. 200 on a body-too-large
  // error). It is 0 when no answer arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  if (code != CURLE_OK) return std::unexpected(error_of(code, detail, t, limit));
  return std::move(t.response);
}

boost::asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // Creating the get() awaitable moves request into its frame, and awaiting it runs the transfer.
  auto sending = get(std::move(request));
  co_return co_await std::move(sending);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_error(CURLUcode code) { return curl_url_strerror(code); }

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // Gives nullopt for a part the URL lacks. libcurl's copy is freed once the string holds it.
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(const std::string& text) {
  Url url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl cannot fetch parse too.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_error(code));
  UrlParts parts;
  // The scheme is lowercased. The host is kept as libcurl returns it, and is empty when there is
  // none.
  parts.scheme = text::ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  // CURLU_DEFAULT_PORT fills in the scheme's default, e.g. 443 for https with no port. A number
  // above 65535 is not stored.
  if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    const auto n = std::strtoul(port->c_str(), nullptr, 10);
    if (n <= 65535) parts.port = static_cast<std::uint16_t>(n);
  }
  return parts;
}

std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& reference) {
  Url url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_error(code));
  code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(url_error(code));
  auto whole = url_part(url.get(), CURLUPART_URL);
  if (!whole) return std::unexpected(std::string("cannot rebuild the URL"));
  return *whole;
}

boost::asio::awaitable<HttpResult<HttpResponse>> HttpClient::get(HttpRequest request) const {
  // Set when this frame ends, also by cancellation: the transfer still
  // running on its pool thread then stops at its next progress callback.
  class AbortOnExit {
   public:
    explicit AbortOnExit(CancelFlag flag) : flag_(std::move(flag)) {}
    ~AbortOnExit() { flag_->store(true, std::memory_order_release); }

   private:
    CancelFlag flag_;
  };
  // A fresh flag for each call. Both this frame and the pool thread hold it, so it lives until
  // both are done.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  AbortOnExit abort_on_exit(cancel);
  // If the awaiting coroutine is cancelled or destroyed first, the destructor above sets the flag.
  // Once the transfer is over, setting it has no effect.
  co_return co_await rt::offload(&perform_get, *this, std::move(request), cancel);
}

// ---- Streamed GETs on one multi handle ----

namespace detail {

// The stall limit of streams in whole seconds, as libcurl takes it.
long long stall_seconds(const HttpClientOptions& options) {
  // Rounded up, never down: a 1500 ms stall limit becomes 2 s.
  return std::chrono::ceil<std::chrono::seconds>(options.stall_timeout).count();
}

// The state of one streamed GET, shared by its reader and the driver
// thread. Fields under `mutex` unless marked.
// Body buffers a stream keeps for reuse, and the largest one kept.
constexpr std::size_t kSpareBodyBuffers = 8;
// Capacity limit for buffers handed back through recycle; anything larger (over 512 KiB) is
// dropped.
constexpr std::size_t kLargestSpareBodyBuffer = 512u << 10;
// A paced sink asks for credit below this; a sink's reader is woken every
// this many bytes.
constexpr std::int64_t kCreditLowWater = 1 << 20;
// 4 MiB, the number of sink bytes between two progress wake-ups of next_delivery.
constexpr std::uint64_t kProgressStep = 4u << 20;
// Bytes queued for the reader before the connection is paused; much less
// before the reader asked for any: it may still hand the body to a sink,
// which takes it on the transfer's thread without the queue's copy (and
// many parallel streams would otherwise queue megabytes each while their
// readers wait for a turn).
constexpr std::size_t kHighWater = 4u << 20;
constexpr std::size_t kUnreadHighWater = 256u << 10;

struct StreamCore {
  std::mutex mutex;
  std::deque<std::string> chunks;
  // Buffers of body pieces the reader gave back, reused by the next ones.
  std::vector<std::string> spare;
  // Sum of the sizes in chunks, compared with the high-water marks.
  std::size_t queued = 0;
  // Set when a callback returned CURL_WRITEFUNC_PAUSE. Whoever clears it must post Resume, or the
  // connection stays paused.
  bool paused = false;
  bool reading = false;  // the reader asked for a piece: queue up to kHighWater
  // Set once the status and headers are final. open_stream returns after it, and header lines
  // after it are trailers.
  bool head_ready = false;
  // Set once, by finish, abort or a failed start. error then tells failure from a clean end.
  bool finished = false;
  std::optional<HttpError> error;
  unsigned status = 0;
  Headers headers;
  // Woken for each change a reader may wait on: a piece, the head, the end, a credit request, or
  // progress.
  rt::Notify notify;

  // Delivery into a sink instead of the queue.
  std::shared_ptr<BodySink> sink;
  bool detached = false;  // the reader dropped the stream: take nothing more
  bool sink_refused = false;
  bool paced = false;
  std::int64_t credit = 0;  // of a paced sink; negative after an overrun
  // Stays set until grant recomputes it, so next_delivery keeps reporting NeedsCredit.
  bool credit_wanted = false;
  std::uint64_t delivered = 0;  // bytes the sink took
  std::uint64_t reported = 0;   // when the reader was last woken for progress

  // Set before the transfer starts, then read by the driver thread only.
  HttpRequest request;
  HttpClientOptions options;
  // Null before start and after release. While set, it is this stream's key in the driver's
  // active_ map.
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  // Lives in the core because libcurl writes to it for as long as the easy handle exists.
  char detail[CURL_ERROR_SIZE] = {};
};

// The thread that drives every streamed GET of one client on one libcurl
// multi handle (its connection cache keeps connections alive between
// requests): libcurl names the sockets and the timeout it wants watched,
// the thread waits for them in epoll and hands each readiness to
// curl_multi_socket_action, so a wake-up costs work only for the sockets
// that are ready. Readers hand it operations through a queue and an
// eventfd.
class StreamDriver {
 public:
  StreamDriver()
      : multi_(new_multi_handle()),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // If any part fails, no thread starts, usable() stays false and open_stream refuses streams.
    // The destructor frees whatever was made.
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // The thread starts only after both callbacks are registered, so libcurl never calls back
    // before run owns the multi handle.
    thread_ = std::thread([this] { run(); });
  }
  ~StreamDriver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (thread_.joinable()) {
      wake();
      thread_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;

  // True only when the constructor got as far as starting the thread.
  bool usable() const { return thread_.joinable(); }

  enum class Op : std::uint8_t { Add, Resume, Abort };
  void post(Op op, std::shared_ptr<StreamCore> core) {
    {
      std::lock_guard lock(mutex_);
      // Queued under mutex_, then the eventfd wakes the driver from epoll_wait, so the operation
      // runs on the driver thread.
      ops_.emplace_back(op, std::move(core));
    }
    wake();
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& core = *static_cast<StreamCore*>(user);
    const std::size_t n = size * count;
    {
      std::lock_guard lock(core.mutex);
      // Covers a body that arrives before on_header marked the head final, and captures the status
      // here.
      if (!core.head_ready) {
        long status = 0;
        curl_easy_getinfo(core.easy, CURLINFO_RESPONSE_CODE, &status);
        core.status = static_cast<unsigned>(status);
        core.head_ready = true;
      }
      // Returning 0 makes libcurl end the transfer with a write error.
      if (core.detached) return 0;  // anything but n aborts the transfer
      if (core.sink) return deliver(core, data, n);
      // Before the first next_chunk the connection pauses at 256 KiB queued, afterwards at 4 MiB.
      // The piece that caused the pause is not kept; libcurl delivers it again on resume.
      if (core.queued >= (core.reading ? kHighWater : kUnreadHighWater)) {
        core.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      std::string piece;
      if (!core.spare.empty()) {
        piece = std::move(core.spare.back());
        core.spare.pop_back();
      }
      // assign keeps a spare buffer's capacity, so a piece that fits needs no new allocation.
      piece.assign(data, n);
      core.chunks.push_back(std::move(piece));
      core.queued += n;
    }
    // Notified after the lock is released.
    core.notify.notify_one();
    return n;
  }

  // Hands a body piece to the stream's sink; under the stream's lock.
  static std::size_t deliver(StreamCore& core, char* data, std::size_t n) {
    // A paced sink with no credit pauses the transfer and asks for credit once; grant resumes it.
    if (core.paced && core.credit <= 0) {
      core.paused = true;
      if (!core.credit_wanted) {
        core.credit_wanted = true;
        core.notify.notify_one();
      }
      return CURL_WRITEFUNC_PAUSE;
    }
    // A refusal ends the transfer; next_delivery reports it first.
    if (!core.sink->take(std::string_view(data, n))) {
      core.sink_refused = true;
      return 0;  // anything but n aborts the transfer
    }
    core.delivered += n;
    bool wake = false;
    if (core.paced) {
      // A piece may overrun the credit. With credit 100 and a 300-byte piece the piece is taken
      // and credit drops to -200, which the next grant must pay back first.
      core.credit -= static_cast<std::int64_t>(n);
      // Falling below 1 MiB asks for more before the credit runs out, so a grant can come while
      // data still flows.
      if (core.credit < kCreditLowWater && !core.credit_wanted) core.credit_wanted = wake = true;
    }
    if (core.delivered - core.reported >= kProgressStep) {
      core.reported = core.delivered;
      wake = true;
    }
    if (wake) core.notify.notify_one();
    return n;
  }

  static bool is_followed_redirect(long status, const Headers& headers) {
    // Matches what FOLLOWLOCATION will follow: a 301, 302, 303, 307 or 308 with a non-empty
    // Location, whose head is not the answer.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    for (const auto& [name, value] : headers) {
      if (text::equals_ignore_ascii_case(name, "location") && !value.empty()) return true;
    }
    return false;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& core = *static_cast<StreamCore*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    bool ready = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.head_ready) return n;  // trailers
      // Each status line (1xx, redirect or final) starts a new head, so earlier headers are
      // dropped.
      if (line.starts_with("HTTP/")) {
        core.headers.clear();
      } else if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(core.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !is_followed_redirect(status, core.headers)) {
          core.status = static_cast<unsigned>(status);
          core.head_ready = ready = true;
        }
      } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        core.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(text::trim_ascii(line.substr(colon + 1))));
      }
    }
    if (ready) core.notify.notify_one();
    return n;
  }

  // Runs on the driver thread for an Add operation. On failure the core is finished with a
  // Transport error and the reader is woken, and the core never enters active_.
  void start(const std::shared_ptr<StreamCore>& core) {
    auto fail = [&](std::string message) {
      {
        std::lock_guard lock(core->mutex);
        core->finished = true;
        core->error = HttpError{HttpErrorKind::Transport, std::move(message), 0};
      }
      core->notify.notify_one();
    };
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("cannot create a transfer");
    core->easy = h;
    for (const auto& [name, value] : core->request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(core->fields, line.c_str());
      if (grown == nullptr) {
        curl_easy_cleanup(h);
        core->easy = nullptr;
        return fail("out of memory");
      }
      core->fields = grown;
    }
    curl_easy_setopt(h, CURLOPT_URL, core->request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Streams follow up to 10 redirects, and only to http or https. get_blocking does not set
    // this, so libcurl's default of not following applies there.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Credentials and Authorization stay with the first host.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, core->detail);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, core.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, core.get());
    curl_easy_setopt(h, CURLOPT_PRIVATE, core.get());
    // libcurl hands on_body pieces of up to 256 KiB.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (core->fields != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, core->fields);
    // Only an explicit request timeout limits a whole stream; the client's default timeout is not
    // applied. Otherwise the stall limit is the only bound.
    if (core->request.timeout && core->request.timeout->count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(core->request.timeout->count()));
    }
    if (core->options.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(core->options.connect_timeout.count()));
    }
    if (core->options.stall_timeout.count() > 0) {
      // Less than 1 byte/s for the whole stall period (e.g. 30 s with nothing received) ends the
      // transfer with CURLE_OPERATION_TIMEDOUT.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_seconds(core->options)));
    }
    if (!core->options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, core->options.user_agent.c_str());
    if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
      // Frees the easy handle and header list so the failed stream holds neither.
      release(*core);
      return fail("cannot start a transfer");
    }
    // active_ holds the core alive while libcurl keeps pointers to it as callback data.
    active_.emplace(h, core);
  }

  // Frees the easy handle and header list and clears both pointers, so a later release or abort
  // finds nothing to free.
  static void release(StreamCore& core) {
    curl_easy_cleanup(core.easy);
    core.easy = nullptr;
    curl_slist_free_all(core.fields);
    core.fields = nullptr;
  }

  void finish(CURL* h, CURLcode code) {
    // Called from collect for each transfer libcurl reports done. A handle no longer in active_ is
    // ignored.
    auto it = active_.find(h);
    if (it == active_.end()) return;
    std::shared_ptr<StreamCore> core = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, h);
    {
      std::lock_guard lock(core->mutex);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // If the transfer ends before a head was published, the status is taken now. head_ready is
      // set only on success, so a clean end with no head still lets open_stream return.
      if (!core->head_ready) {
        core->status = static_cast<unsigned>(status);
        core->head_ready = code == CURLE_OK;
      }
      core->finished = true;
      if (code != CURLE_OK) {
        Transfer t;
        t.response.status = core->status;
        // error_of needs only the status from Transfer. The limit is 0 when the request set no
        // timeout.
        const std::chrono::milliseconds limit = core->request.timeout.value_or(std::chrono::milliseconds(0));
        core->error = error_of(code, core->detail, t, limit);
        if (code == CURLE_OPERATION_TIMEDOUT && limit.count() <= 0) {
          // Only the stall limit applies to this stream.
          core->error->message = "nothing received for " + std::to_string(stall_seconds(core->options)) + " s";
        }
      }
    }
    // The handle is already out of the multi handle, so it can be freed now. The reader is woken
    // after that.
    release(*core);
    core->notify.notify_one();
  }

  void abort(const std::shared_ptr<StreamCore>& core) {
    // Called for an Abort operation and at shutdown. Does nothing for a core that has finished
    // (easy null) or is not active, and keeps any error already recorded.
    auto it = active_.find(core->easy);
    if (core->easy == nullptr || it == active_.end()) return;
    active_.erase(it);
    curl_multi_remove_handle(multi_, core->easy);
    release(*core);
    {
      std::lock_guard lock(core->mutex);
      core->finished = true;
      if (!core->error) core->error = HttpError{HttpErrorKind::Cancelled, "request cancelled", core->status};
    }
    core->notify.notify_one();
  }

  void wake() {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter and retries only on EINTR. When the counter is full, write
    // fails with EAGAIN, but the counter is then non-zero and readable, so the wake still happens.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // libcurl wants `s` watched for `what` (or no longer watched).
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* watched) {
    auto& self = *static_cast<StreamDriver*>(user);
    if (what == CURL_POLL_REMOVE) {
      // watched is the pointer set by curl_multi_assign, so non-null means the socket is in the
      // epoll set.
      if (watched != nullptr) ::epoll_ctl(self.epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    event.data.fd = s;
    // When epoll disagrees with libcurl's view (EEXIST on add or ENOENT on modify), the other
    // operation is tried once. Any other error returns -1 to libcurl.
    int op = watched != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(self.epoll_, op, s, &event) != 0) {
      op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (errno != EEXIST && errno != ENOENT) return -1;
      if (::epoll_ctl(self.epoll_, op, s, &event) != 0) return -1;
    }
    // Marks the socket as watched for the next call about it.
    if (watched == nullptr) curl_multi_assign(self.multi_, s, &self);
    return 0;
  }

  // libcurl wants to be called after `timeout_ms` (-1: no timer).
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    // Only records the deadline. run turns it into the epoll_wait timeout and calls
    // CURL_SOCKET_TIMEOUT once it passes; 0 means as soon as possible.
    auto& self = *static_cast<StreamDriver*>(user);
    if (timeout_ms < 0) {
      self.deadline_.reset();
    } else {
      self.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void act(curl_socket_t s, int events) {
    int running = 0;
    // The running count is not needed: finished transfers are found through collect.
    curl_multi_socket_action(multi_, s, events, &running);
  }

  void run() {
    constexpr int kMostEvents = 64;
    std::array<epoll_event, kMostEvents> events{};
    for (;;) {
      std::vector<std::pair<Op, std::shared_ptr<StreamCore>>> ops;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        // Takes all pending operations at once, so the lock is held briefly; operations posted
        // while these run wait for the next turn.
        ops.swap(ops_);
        stop = stop_;
      }
      for (auto& [op, core] : ops) {
        switch (op) {
          case Op::Add:
            start(core);
            break;
          case Op::Resume:
            // A Resume for a transfer that has finished or been aborted is ignored.
            if (core->easy != nullptr && active_.contains(core->easy)) curl_easy_pause(core->easy, CURLPAUSE_CONT);
            break;
          case Op::Abort:
            abort(core);
            break;
        }
      }
      // Operations posted before the stop still run first, so an Add may start a transfer that the
      // final loop then aborts.
      if (stop) break;
      // Collects done messages before blocking, so a finished transfer does not wait for the next
      // wake-up.
      collect();
      int wait_ms = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        // Waits until libcurl's deadline, rounded up and clamped to 0 through 60 s. With no
        // deadline (-1) it waits for a socket or a post.
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      const int ready = ::epoll_wait(epoll_, events.data(), kMostEvents, wait_ms);
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        // Drains the eventfd; it only ended the wait, and the operations are read at the top of
        // the next turn.
        if (event.data.fd == wake_) {
          std::uint64_t count = 0;
          (void)::read(wake_, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if ((event.events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((event.events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        // Errors and hang-ups are passed as CURL_CSELECT_ERR, so libcurl handles the broken
        // socket.
        if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
        act(event.data.fd, flags);
      }
      // Checked after the socket events, which may have moved the deadline. It is reset before the
      // call because on_timer may set a new one from inside it.
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        deadline_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      collect();
    }
    while (!active_.empty()) abort(active_.begin()->second);
  }

  // Ends the transfers libcurl reports done.
  void collect() {
    int left = 0;
    // finish removes each done transfer from active_, so a transfer is ended only once.
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
  }

  CURLM* multi_;
  int epoll_;
  int wake_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<Op, std::shared_ptr<StreamCore>>> ops_;  // guarded by mutex_
  bool stop_ = false;                                             // guarded by mutex_
  std::map<CURL*, std::shared_ptr<StreamCore>> active_;           // driver thread only
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // driver thread only
};

}  // namespace detail

// Shared by every copy of a client. The driver is made on the first open_stream.
struct HttpClient::DriverSlot {
  std::mutex mutex;
  std::shared_ptr<detail::StreamDriver> driver;
};

std::shared_ptr<detail::StreamDriver> HttpClient::stream_driver() const {
  std::lock_guard lock(driver_slot_->mutex);
  // Made under the slot's lock, so concurrent first calls get one driver. An unusable driver is
  // kept and returned as well.
  if (!driver_slot_->driver) driver_slot_->driver = std::make_shared<detail::StreamDriver>();
  return driver_slot_->driver;
}

HttpStream::HttpStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<detail::StreamDriver> driver)
    : core_(std::move(core)), driver_(std::move(driver)) {}

HttpStream::~HttpStream() {
  bool finished = false;
  {
    // The transfer's thread calls the sink under this lock: once it is
    // released here, the sink takes nothing more.
    std::lock_guard lock(core_->mutex);
    finished = core_->finished;
    core_->detached = true;
    core_->sink.reset();
  }
  // An unfinished transfer is aborted on the driver thread; the posted core keeps the shared state
  // alive until then.
  if (!finished) driver_->post(detail::StreamDriver::Op::Abort, core_);
}

// After open_stream returns, status and headers are final: nothing changes them once head_ready is
// set.
unsigned HttpStream::status() const { return core_->status; }
const Headers& HttpStream::headers() const { return core_->headers; }
std::optional<std::string_view> HttpStream::header(std::string_view name) const {
  for (const auto& [field, value] : core_->headers) {
    if (text::equals_ignore_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

boost::asio::awaitable<HttpResult<std::string>> HttpStream::next_chunk() {
  // Reading resumes a paused connection once the queue is below this.
  constexpr std::size_t kLowWater = 1u << 20;
  constexpr std::size_t kMostChunk = 2u << 20;
  for (;;) {
    bool resume = false;
    std::optional<HttpResult<std::string>> out;
    {
      std::lock_guard lock(core_->mutex);
      // The first call raises the queue limit from 256 KiB to 4 MiB and resumes a connection
      // paused at the lower limit.
      if (!core_->reading) {
        core_->reading = true;
        if (core_->paused) {
          core_->paused = false;
          resume = true;
        }
      }
      if (!core_->chunks.empty()) {
        // Hands out what is queued in one piece (up to kMostChunk), so that
        // a fast connection costs one wake-up per piece, not per packet.
        std::string chunk = std::move(core_->chunks.front());
        core_->chunks.pop_front();
        std::size_t total = chunk.size();
        std::size_t pieces = 0;
        for (const std::string& next : core_->chunks) {
          // The first piece is always taken. With 1 MiB, 600 KiB and 600 KiB queued, the first two
          // join (1.6 MiB), and the third would pass 2 MiB, so it waits.
          if (total + next.size() > kMostChunk) break;
          total += next.size();
          ++pieces;
        }
        if (pieces > 0) {
          chunk.reserve(total);  // one allocation for the whole piece
          for (; pieces > 0; --pieces) {
            chunk += core_->chunks.front();
            // Its memory serves the next piece the connection delivers.
            if (core_->spare.size() < detail::kSpareBodyBuffers) {
              core_->chunks.front().clear();
              core_->spare.push_back(std::move(core_->chunks.front()));
            }
            core_->chunks.pop_front();
          }
        }
        core_->queued -= chunk.size();
        // Resumes once less than 1 MiB is queued rather than at the high-water mark, so a
        // connection is not paused and resumed for every piece.
        if (core_->paused && core_->queued < kLowWater) {
          core_->paused = false;
          resume = true;
        }
        out.emplace(std::move(chunk));
      } else if (core_->finished) {
        if (core_->error) {
          out.emplace(std::unexpected(*core_->error));
        } else {
          // An empty string marks the clean end of the body.
          out.emplace(std::string());
        }
      }
    }
    // Posted after the lock is released.
    if (resume) driver_->post(detail::StreamDriver::Op::Resume, core_);
    if (out) co_return std::move(*out);
    // Waits for the driver's notify, and the state is checked again after each wake.
    co_await core_->notify.notified();
  }
}

void HttpStream::recycle(std::string buffer) {
  // Takes back a buffer handed out by next_chunk. A buffer with no capacity or over 512 KiB is
  // dropped, as are buffers past the eighth.
  if (buffer.capacity() == 0 || buffer.capacity() > detail::kLargestSpareBodyBuffer) return;
  buffer.clear();
  std::lock_guard lock(core_->mutex);
  if (core_->spare.size() < detail::kSpareBodyBuffers) core_->spare.push_back(std::move(buffer));
}

void HttpStream::deliver_to(std::shared_ptr<BodySink> sink, bool paced) {
  // Switches the stream from the queue to a sink. Queued pieces go to the sink first, in order,
  // and the queue is emptied. A refusal stops at that piece, detaches the stream and aborts it.
  bool resume = false;
  bool wanted = false;
  bool refused = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->paced = paced;
    for (std::string& piece : core_->chunks) {
      if (refused) break;
      refused = !sink->take(piece);
      if (!refused) core_->delivered += piece.size();
    }
    // The bytes counted as delivered, which on a fresh stream are those just handed over, are
    // charged to a paced sink's credit. Credit 0 with 300 KiB handed over becomes -300 KiB, paid
    // back by later grants.
    if (paced) core_->credit -= static_cast<std::int64_t>(core_->delivered);
    core_->chunks.clear();
    // Spare buffers are dropped, since the sink path does not use the queue.
    core_->spare.clear();
    core_->queued = 0;
    if (refused) {
      core_->sink_refused = true;
      core_->detached = true;
    } else {
      core_->sink = std::move(sink);
    }
    // Paused because the queue was full: the sink takes the rest (a paced
    // one once it has credit).
    resume = core_->paused && !refused && !paced;
    if (resume) core_->paused = false;
    // A paced sink that starts under 1 MiB of credit asks for credit at once; grant resumes its
    // paused connection.
    if (paced && !refused && core_->credit < detail::kCreditLowWater) core_->credit_wanted = wanted = true;
  }
  if (wanted) core_->notify.notify_one();
  if (refused) {
    driver_->post(detail::StreamDriver::Op::Abort, core_);
  } else if (resume) {
    driver_->post(detail::StreamDriver::Op::Resume, core_);
  }
}

void HttpStream::grant(std::uint64_t bytes) {
  bool resume = false;
  bool wanted = false;
  {
    std::lock_guard lock(core_->mutex);
    // With -300 KiB plus 1 MiB the credit is 724 KiB, still under the low water, so NeedsCredit is
    // reported again. The connection resumes only once credit is positive.
    core_->credit += static_cast<std::int64_t>(bytes);
    // Still short (an overrun not paid back): the reader is asked again.
    core_->credit_wanted = wanted = core_->credit < detail::kCreditLowWater;
    if (core_->paused && core_->credit > 0) {
      core_->paused = false;
      resume = true;
    }
  }
  if (wanted) core_->notify.notify_one();
  if (resume) driver_->post(detail::StreamDriver::Op::Resume, core_);
}

std::uint64_t HttpStream::delivered() const {
  std::lock_guard lock(core_->mutex);
  return core_->delivered;
}

boost::asio::awaitable<HttpResult<DeliveryState>> HttpStream::next_delivery() {
  // The baseline for Progress: only bytes delivered after this call count.
  std::uint64_t seen = delivered();
  for (;;) {
    std::optional<HttpResult<DeliveryState>> out;
    {
      std::lock_guard lock(core_->mutex);
      // Checked in order: a refusal, then the end (with or without an error), then a credit
      // request, then progress past the baseline.
      if (core_->sink_refused) {
        HttpError refused{HttpErrorKind::Transport, "the body's receiver refused it", core_->status};
        out.emplace(std::unexpected(std::move(refused)));
      } else if (core_->finished) {
        if (core_->error) {
          out.emplace(std::unexpected(*core_->error));
        } else {
          out.emplace(DeliveryState::Ended);
        }
      } else if (core_->credit_wanted) {
        out.emplace(DeliveryState::NeedsCredit);
      } else if (core_->delivered != seen) {
        out.emplace(DeliveryState::Progress);
      }
    }
    if (out) co_return std::move(*out);
    co_await core_->notify.notified();
  }
}

boost::asio::awaitable<HttpResult<std::unique_ptr<HttpStream>>> HttpClient::open_stream(HttpRequest request) const {
  if (const CURLcode code = global_init_result(); code != CURLE_OK) {
    co_return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot initialise libcurl", 0});
  }
  std::shared_ptr<detail::StreamDriver> driver = stream_driver();
  // An unusable driver stays in the slot, so every later stream of this client fails the same way.
  if (!driver->usable()) {
    co_return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot create a transfer", 0});
  }
  auto core = std::make_shared<detail::StreamCore>();
  core->request = std::move(request);
  core->options = options_;
  // Owns the transfer until the head arrived; a cancelled wait aborts it.
  auto stream = std::make_unique<HttpStream>(core, driver);
  driver->post(detail::StreamDriver::Op::Add, core);
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      // head_ready can come from on_header, on_body or a successful finish. Finished without it
      // means the start or the transfer failed.
      if (core->head_ready) break;
      if (core->finished) {
        // For example, a host that does not resolve gives the Transport error that finish
        // recorded.
        HttpError error = core->error.value_or(HttpError{HttpErrorKind::Transport, "no answer", core->status});
        co_return std::unexpected(std::move(error));
      }
    }
    co_await core->notify.notified();
  }
  // Returned with status and headers final; the body is read with next_chunk or handed over with
  // deliver_to.
  co_return std::move(stream);
}

}  // namespace mrvn::http
