#include "http/http_client.hpp"

#include <sys/socket.h>

#include <curl/curl.h>

#include <mutex>

#include "lib/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::http {

namespace {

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
  std::optional<std::size_t> max_body;
  bool too_large = false;
  const CancelFlag* cancel = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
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
    t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return *t.cancel && (*t.cancel)->load(std::memory_order_acquire) ? 1 : 0;
}

// Every descriptor of the worker is close-on-exec, the library's too.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpError error_of(CURLcode code, const char* detail, const Transfer& t, std::chrono::milliseconds limit) {
  const std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError{HttpErrorKind::Timeout, "request timed out after " + std::to_string(limit.count()) + " ms",
                       t.response.status};
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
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
      return HttpError{HttpErrorKind::InvalidRequest, text, 0};
    default:
      break;
  }
  return HttpError{HttpErrorKind::Transport, text, t.response.status};
}

HttpResult<HttpResponse> perform_get(HttpClient client, HttpRequest request, CancelFlag cancel) {
  return client.get_blocking(request, cancel);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (text::equals_ignore_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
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
    curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory", 0});
    (void)fields.release();
    fields.reset(grown);
  }

  Transfer t;
  t.max_body = request.max_body;
  t.cancel = &cancel;
  char detail[CURL_ERROR_SIZE] = {};
  const std::chrono::milliseconds limit = request.timeout.value_or(options_.timeout);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (fields) curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (request.max_body) {
    // Refused before the body when the answer announces its length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  if (code != CURLE_OK) return std::unexpected(error_of(code, detail, t, limit));
  return std::move(t.response);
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
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  AbortOnExit abort_on_exit(cancel);
  co_return co_await rt::offload(&perform_get, *this, std::move(request), cancel);
}

}  // namespace mrvn::http
