// libcurl, loaded when it is first used. The worker is linked with these
// definitions instead of libcurl itself: libcurl and the libraries it needs
// (some 35 shared objects: GnuTLS, Kerberos, LDAP, RTMP, SSH) would otherwise
// be mapped, relocated and initialised at every start of the process, also
// by runs that make no HTTP request (`--version`, the daemon until its first
// transfer). Each function forwards to libcurl.so.4, opened once on the first
// call of any of them.
//
// `curl_global_init` only records its flags; the library's own is called
// with them when it is loaded. When libcurl cannot be loaded (or its
// initialisation fails) every call fails the way libcurl's own calls fail
// (a null handle, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY)
// and the reason is logged once.

// The function definitions below would be taken for the type-checking macros.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <type_traits>

#include "lib/log.hpp"

namespace {

// Functions with a fixed parameter list: return type, name, parameters,
// arguments and what is returned when libcurl is not available.
#define MRVN_CURL_FUNCTIONS(X)                                                                                    \
  X(CURL*, curl_easy_init, (), (), nullptr)                                                                       \
  X(void, curl_easy_cleanup, (CURL * h), (h), )                                                                   \
  X(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)                                              \
  X(CURLcode, curl_easy_pause, (CURL * h, int mask), (h, mask), CURLE_FAILED_INIT)                                \
  X(void, curl_easy_reset, (CURL * h), (h), )                                                                     \
  X(CURL*, curl_easy_duphandle, (CURL * h), (h), nullptr)                                                         \
  X(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl could not be loaded")                      \
  X(char*, curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n), nullptr)                                \
  X(char*, curl_easy_unescape, (CURL * h, const char* s, int n, int* out), (h, s, n, out), nullptr)               \
  X(CURLcode, curl_easy_recv, (CURL * h, void* b, size_t n, size_t* got), (h, b, n, got), CURLE_FAILED_INIT)      \
  X(CURLcode, curl_easy_send, (CURL * h, const void* b, size_t n, size_t* sent), (h, b, n, sent),                 \
    CURLE_FAILED_INIT)                                                                                            \
  X(CURLcode, curl_easy_upkeep, (CURL * h), (h), CURLE_FAILED_INIT)                                               \
  X(CURLHcode, curl_easy_header,                                                                                  \
    (CURL * h, const char* name, size_t index, unsigned origin, int request, struct curl_header** out),           \
    (h, name, index, origin, request, out), CURLHE_NOT_BUILT_IN)                                                  \
  X(struct curl_header*, curl_easy_nextheader, (CURL * h, unsigned origin, int request, struct curl_header* prev), \
    (h, origin, request, prev), nullptr)                                                                          \
  X(CURLM*, curl_multi_init, (), (), nullptr)                                                                     \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)                                        \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)                         \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)                      \
  X(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_INTERNAL_ERROR)                 \
  X(CURLMcode, curl_multi_poll, (CURLM * m, struct curl_waitfd * fds, unsigned n, int ms, int* ready),            \
    (m, fds, n, ms, ready), CURLM_INTERNAL_ERROR)                                                                 \
  X(CURLMcode, curl_multi_wait, (CURLM * m, struct curl_waitfd * fds, unsigned n, int ms, int* ready),            \
    (m, fds, n, ms, ready), CURLM_INTERNAL_ERROR)                                                                 \
  X(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)                                         \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)                                   \
  X(CURLMcode, curl_multi_timeout, (CURLM * m, long* ms), (m, ms), CURLM_INTERNAL_ERROR)                          \
  X(CURLMcode, curl_multi_fdset, (CURLM * m, fd_set * r, fd_set* w, fd_set* e, int* max), (m, r, w, e, max),      \
    CURLM_INTERNAL_ERROR)                                                                                         \
  X(CURLMcode, curl_multi_socket_action, (CURLM * m, curl_socket_t s, int mask, int* running),                    \
    (m, s, mask, running), CURLM_INTERNAL_ERROR)                                                                  \
  X(CURLMcode, curl_multi_assign, (CURLM * m, curl_socket_t s, void* p), (m, s, p), CURLM_INTERNAL_ERROR)         \
  X(const char*, curl_multi_strerror, (CURLMcode code), (code), "libcurl could not be loaded")                    \
  X(CURLSH*, curl_share_init, (), (), nullptr)                                                                    \
  X(CURLSHcode, curl_share_cleanup, (CURLSH * s), (s), CURLSHE_NOT_BUILT_IN)                                      \
  X(const char*, curl_share_strerror, (CURLSHcode code), (code), "libcurl could not be loaded")                   \
  X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* s), (list, s), nullptr)         \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list), )                                              \
  X(void, curl_free, (void* p), (p), )                                                                            \
  X(CURLU*, curl_url, (), (), nullptr)                                                                            \
  X(void, curl_url_cleanup, (CURLU * u), (u), )                                                                   \
  X(CURLU*, curl_url_dup, (CURLU * u), (u), nullptr)                                                         \
  X(CURLUcode, curl_url_get, (CURLU * u, CURLUPart part, char** out, unsigned flags), (u, part, out, flags), \
    CURLUE_OUT_OF_MEMORY)                                                                                         \
  X(CURLUcode, curl_url_set, (CURLU * u, CURLUPart part, const char* s, unsigned flags), (u, part, s, flags),      \
    CURLUE_OUT_OF_MEMORY)                                                                                         \
  X(const char*, curl_url_strerror, (CURLUcode code), (code), "libcurl could not be loaded")                      \
  X(char*, curl_version, (), (), nullptr)                                                                         \
  X(curl_version_info_data*, curl_version_info, (CURLversion v), (v), nullptr)                                    \
  X(time_t, curl_getdate, (const char* s, const time_t* unused), (s, unused), -1)

// The variadic ones, forwarded with their one argument.
#define MRVN_CURL_VARIADIC(X)                  \
  X(CURLcode, curl_easy_setopt, CURL, CURLoption) \
  X(CURLcode, curl_easy_getinfo, CURL, CURLINFO)  \
  X(CURLMcode, curl_multi_setopt, CURLM, CURLMoption) \
  X(CURLSHcode, curl_share_setopt, CURLSH, CURLSHoption)

struct CurlApi {
#define MRVN_CURL_POINTER(ret, name, params, args, fail) ret(*name) params = nullptr;
  MRVN_CURL_FUNCTIONS(MRVN_CURL_POINTER)
#undef MRVN_CURL_POINTER
#define MRVN_CURL_VARIADIC_POINTER(ret, name, handle, option) ret (*name)(handle*, option, ...) = nullptr;
  MRVN_CURL_VARIADIC(MRVN_CURL_VARIADIC_POINTER)
#undef MRVN_CURL_VARIADIC_POINTER
  CURLcode (*curl_global_init)(long) = nullptr;
  void (*curl_global_cleanup)() = nullptr;
};

std::atomic<long> g_init_flags{CURL_GLOBAL_DEFAULT};

// The loaded library, or null when it cannot be used.
const CurlApi* load() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    mrvn::log::error("http", "cannot load libcurl", {{"error", reason != nullptr ? reason : "unknown"}});
    return nullptr;
  }
  auto* api = new CurlApi;
  std::string missing;
  auto resolve = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library, name));
    if (pointer == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
#define MRVN_CURL_RESOLVE(ret, name, ...) resolve(api->name, #name);
  MRVN_CURL_FUNCTIONS(MRVN_CURL_RESOLVE)
  MRVN_CURL_VARIADIC(MRVN_CURL_RESOLVE)
#undef MRVN_CURL_RESOLVE
  resolve(api->curl_global_init, "curl_global_init");
  resolve(api->curl_global_cleanup, "curl_global_cleanup");
  if (!missing.empty()) {
    mrvn::log::error("http", "libcurl lacks functions the worker uses", {{"missing", missing}});
    return nullptr;
  }
  if (const CURLcode code = api->curl_global_init(g_init_flags.load()); code != CURLE_OK) {
    mrvn::log::error("http", "cannot initialise libcurl", {{"error", api->curl_easy_strerror(code)}});
    return nullptr;
  }
  return api;
}

const CurlApi* api() {
  static const CurlApi* const loaded = load();
  return loaded;
}

}  // namespace

extern "C" {

#define MRVN_CURL_DEFINE(ret, name, params, args, fail) \
  ret name params {                                     \
    const CurlApi* loaded = api();                      \
    if (loaded == nullptr) return fail;                 \
    return loaded->name args;                           \
  }
MRVN_CURL_FUNCTIONS(MRVN_CURL_DEFINE)
#undef MRVN_CURL_DEFINE

CURLcode curl_global_init(long flags) {
  g_init_flags.store(flags);
  return CURLE_OK;
}

void curl_global_cleanup() {
  // libcurl stays loaded (and initialised) for the life of the process.
}

// The option's number tells the type of its argument (curl.h's
// CURLOPTTYPE_* ranges); every information request takes a pointer. The
// share options are numbered below those ranges: their argument (an int or
// a pointer) is carried as long, in the same 64-bit slot curl reads it from.
#define MRVN_CURL_DEFINE_VARIADIC(ret, name, handle, option_type, fail)                      \
  ret name(handle* h, option_type option, ...) {                                           \
    const CurlApi* loaded = api();                                                         \
    if (loaded == nullptr) return fail;                                                    \
    va_list list;                                                                          \
    va_start(list, option);                                                                \
    ret result;                                                                            \
    const long number = static_cast<long>(option);                                         \
    if (std::is_same_v<option_type, CURLINFO>) {                                           \
      result = loaded->name(h, option, va_arg(list, void*));                               \
    } else if (number < CURLOPTTYPE_OBJECTPOINT) {                                         \
      result = loaded->name(h, option, va_arg(list, long));                                \
    } else if (number >= CURLOPTTYPE_OFF_T && number < CURLOPTTYPE_BLOB) {                 \
      result = loaded->name(h, option, va_arg(list, curl_off_t));                          \
    } else {                                                                               \
      result = loaded->name(h, option, va_arg(list, void*));                               \
    }                                                                                      \
    va_end(list);                                                                          \
    return result;                                                                         \
  }
MRVN_CURL_DEFINE_VARIADIC(CURLcode, curl_easy_setopt, CURL, CURLoption, CURLE_FAILED_INIT)
MRVN_CURL_DEFINE_VARIADIC(CURLcode, curl_easy_getinfo, CURL, CURLINFO, CURLE_FAILED_INIT)
MRVN_CURL_DEFINE_VARIADIC(CURLMcode, curl_multi_setopt, CURLM, CURLMoption, CURLM_INTERNAL_ERROR)
MRVN_CURL_DEFINE_VARIADIC(CURLSHcode, curl_share_setopt, CURLSH, CURLSHoption, CURLSHE_NOT_BUILT_IN)
#undef MRVN_CURL_DEFINE_VARIADIC

}  // extern "C"
