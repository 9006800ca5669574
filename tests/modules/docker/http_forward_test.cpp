/*
 * Exercises the http_forward operation in two stages. First, check_http_forward_url is tested as a
 * pure policy function over URLs and an allow-list. Then whole requests are forwarded to an
 * in-process HttpFixture server, which records what it received and answers through a handler. The
 * forward helper decodes a payload and runs the http_forward coroutine to a ModuleResult. The
 * end-to-end tests check the reply shape, refusals made before anything is sent, redirects held to
 * the same policy with a cap of five, and the response body cap.
 */
#include "modules/docker/http_forward.hpp"

#include <gtest/gtest.h>

#include "support/http_fixture/http_fixture.hpp"
#include "support/module_command.hpp"

namespace mrvn::docker {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::HttpFixture;

TEST(HttpForwardPolicy, Targets) {
  const std::vector<AllowedForwardHost> none;
  const std::vector<AllowedForwardHost> listed = {{"api.example", 8000}, {"open.example", std::nullopt},
                                                  {"web.example", 80}, {"169.254.169.254", std::nullopt},
                                                  {"fe80::1", std::nullopt}};
  struct Case {
    std::string url;
    bool with_list;
    std::string refusal;  // empty: allowed
  };
  // Shared tail of every "not listed" refusal, so each case spells out only the host.
  const std::string not_listed = " is not allowed — add it to MRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/x", false, ""},
      {"http://127.5.6.7/x", false, ""},
      {"http://[::1]:9/x", false, ""},
      {"https://localhost/x", false, ""},
      {"http://LOCALHOST:1/x", false, ""},
      {"http://169.254.169.254/latest", true, "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://[fe80::1]/x", true, "http_forward: link-local address fe80::1 is never an allowed target"},
      {"ftp://127.0.0.1/x", false, "http_forward: scheme ftp is not allowed (http/https only)"},
      {"http://api.example:8000/v1", true, ""},
      {"http://api.example:9000/v1", true, "http_forward: host api.example" + not_listed},
      {"http://open.example:1234/", true, ""},
      {"http://WEB.example/", true, ""},
      {"https://web.example/", true, "http_forward: host web.example" + not_listed},
      {"http://10.0.0.1/", false, "http_forward: host 10.0.0.1" + not_listed},
  };
  for (const auto& c : cases) {
    // value_or("") turns an allowed URL (no refusal) into the empty string that the refusal column
    // uses for "allowed".
    EXPECT_EQ(check_http_forward_url(c.url, c.with_list ? listed : none).value_or(""), c.refusal) << c.url;
  }
  // Text that does not parse as a URL still yields a refusal; only its prefix is pinned, since the
  // parser's detail follows the colon.
  const auto bad = check_http_forward_url("not a url", none);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("http_forward: invalid URL not a url: ")) << *bad;
}

// Decodes the payload inside the coroutine and hands http_forward its own copy of the allow-list
// and the process clock. With the default empty list, only targets that the policy admits without
// a list get through, which is why the fixture's own URL works in every test here.
module::ModuleResult forward(const std::string& payload, std::vector<AllowedForwardHost> allowed = {}) {
  return test::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<module::ModuleResult> {
    auto decoded = json::decode<HttpForwardPayload>(json::Value::parse(payload));
    EXPECT_TRUE(decoded);
    HttpForwardPayload p = std::move(*decoded);
    std::vector<AllowedForwardHost> hosts = allowed;
    auto op = http_forward(std::move(p), std::move(hosts), rt::process_clock());
    co_return co_await std::move(op);
  });
}

TEST(HttpForward, AnswersStatusHeadersAndBody) {
  // The handler echoes the method, the request's Content-Length and its X-Test header back as
  // response headers. This lets each test see what actually arrived at the server.
  HttpFixture server([](const FixtureRequest& r) {
    FixtureReply reply;
    reply.status = r.target == "/missing" ? 404 : 200;
    reply.headers = {{"X-Seen-Method", r.method}, {"X-Length", r.header("content-length").value_or("none")},
                     {"X-Test", r.header("x-test").value_or("")}};
    reply.body = "ok\xff";
    return reply;
  });
  const std::string base = server.url("");
  // The payload carries two header names differing only in case; the server sees the single value
  // 2. Response header names come back lower-cased, so x-seen-method finds X-Seen-Method.
  auto post = forward(R"({"url":")" + base + R"(/a","method":"POST","headers":{"X-Test":"1","x-test":"2"},"body":"abc"})");
  ASSERT_TRUE(post) << post.error().to_string();
  EXPECT_EQ((*post)["status"], 200);
  EXPECT_EQ((*post)["headers"]["x-seen-method"], "POST");
  EXPECT_EQ((*post)["headers"]["x-length"], "3");
  EXPECT_EQ((*post)["headers"]["x-test"], "2");
  // The body byte 0xFF is not valid UTF-8, so the result replaces it with U+FFFD, encoded EF BF
  // BD.
  EXPECT_EQ((*post)["body"], "ok\xEF\xBF\xBD");
  // GET and a lower-case post carry no body; the method word is sent as given.
  for (const std::string method : {"GET", "post"}) {
    auto r = forward(R"({"url":")" + base + R"(/a","method":")" + method + R"(","body":"abc"})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["headers"]["x-seen-method"], method);
    // Content-Length is either absent or different from 3, showing that the body was dropped for
    // these methods.
    EXPECT_NE((*r)["headers"]["x-length"], "3") << method;
  }
  auto missing = forward(R"({"url":")" + base + R"(/missing","method":"GET"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], 404);
}

// Each payload is malformed in one way: a line break in a header value, a space in a header name,
// a space in the method, or a host missing from the allow-list. The result is an error prefixed
// "bad payload: ", and the check at the end shows that no request reached the server.
TEST(HttpForward, RefusesBadRequestsBeforeSending) {
  HttpFixture server([](const FixtureRequest&) { return FixtureReply::status_only(200); });
  const std::string url = server.url("/a");
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"url":")" + url + R"(","method":"GET","headers":{"X-A":"a\nb"}})",
       "bad payload: header value X-A: invalid HTTP header value (line break or NUL)"},
      {R"({"url":")" + url + R"(","method":"GET","headers":{"bad name":"a"}})",
       "bad payload: header name bad name: invalid HTTP header name"},
      {R"({"url":")" + url + R"(","method":"GE T"})", "bad payload: method: invalid HTTP method"},
      {R"({"url":"http://10.1.2.3/","method":"GET"})",
       "bad payload: http_forward: host 10.1.2.3 is not allowed — add it to MRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or "
       "host:port)"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_text(forward(c.payload)), c.error) << c.payload;
  EXPECT_TRUE(server.requests().empty());
}

// /hopN redirects to /hop(N+1) until /hop2, which points at /done; that is three redirects, all
// followed. /out points at a host outside the allow-list, so the redirect is refused. /loop
// redirects to itself forever.
TEST(HttpForward, RedirectsAreHeldToThePolicy) {
  HttpFixture server([](const FixtureRequest& r) {
    FixtureReply reply;
    if (r.target == "/out") {
      reply.status = 302;
      reply.headers = {{"Location", "http://10.9.9.9/"}};
    } else if (r.target.starts_with("/hop")) {
      // Reads the number after the four characters "/hop".
      const int n = std::stoi(r.target.substr(4));
      reply.status = 307;
      reply.headers = {{"Location", "/hop" + std::to_string(n + 1)}};
      if (n == 2) reply.headers = {{"Location", "/done"}};
    } else if (r.target.starts_with("/loop")) {
      reply.status = 301;
      reply.headers = {{"Location", "/loop"}};
    } else {
      reply.body = "arrived";
    }
    return reply;
  });
  auto followed = forward(R"({"url":")" + server.url("/hop0") + R"(","method":"GET"})");
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ((*followed)["body"], "arrived");
  const std::string refused = test::error_text(forward(R"({"url":")" + server.url("/out") + R"(","method":"GET"})"));
  EXPECT_TRUE(refused.starts_with("http_forward: ")) << refused;
  EXPECT_NE(refused.find("redirect refused: http_forward: host 10.9.9.9 is not allowed"), std::string::npos) << refused;
  const std::size_t before = server.requests().size();
  const std::string looped = test::error_text(forward(R"({"url":")" + server.url("/loop") + R"(","method":"GET"})"));
  EXPECT_NE(looped.find("http_forward: more than 5 redirects"), std::string::npos) << looped;
  // The original request plus five followed redirects makes six requests; the sixth reply's
  // redirect is the one refused.
  EXPECT_EQ(server.requests().size() - before, 6u);
}

// A body of exactly kHttpForwardBodyCap (8388608) bytes is accepted, and one byte more is refused.
// When the reply announces cap+1 in Content-Length while the fixture is told to cut the body at 0,
// the same refusal appears, so the announced length alone is enough.
TEST(HttpForward, BodyCap) {
  std::size_t size = kHttpForwardBodyCap;
  bool announce_more = false;
  // The handler captures size and announce_more by reference, so changing them between calls
  // changes the next reply.
  HttpFixture server([&](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = std::string(size, 'b');
    if (announce_more) reply.content_length = kHttpForwardBodyCap + 1;
    if (announce_more) reply.cut_at = 0;
    return reply;
  });
  const std::string payload = R"({"url":")" + server.url("/big") + R"(","method":"GET"})";
  auto exact = forward(payload);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ((*exact)["body"].get<std::string>().size(), kHttpForwardBodyCap);
  size = kHttpForwardBodyCap + 1;
  EXPECT_EQ(test::error_text(forward(payload)), "http_forward: response body exceeds the 8388608-byte cap");
  announce_more = true;
  EXPECT_EQ(test::error_text(forward(payload)), "http_forward: response body exceeds the 8388608-byte cap");
}

}  // namespace
}  // namespace mrvn::docker
