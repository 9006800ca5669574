/*
 * Checks the model-transfer module's status reply and its listener probe against real loopback
 * sockets. The status test sets a ModelTransferStatus, renders it with and without a connection
 * limit, and compares key order and counts. FakePeer opens a loopback listener on a kernel-chosen
 * port. Its background thread accepts one client, reads once, then either writes a canned reply or
 * holds the connection open. probe() runs probe_model_transfer_listener to completion through
 * test::run_async, and the probe tests map each peer behaviour, a closed port, malformed hosts and
 * an unresolvable name to a result code and detail.
 */
#include "modules/model_transfer/model_transfer_module.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/async_test.hpp"

namespace mrvn::model_transfer {
namespace {

TEST(ModelTransferStatus, KeysInOrderBeforeTheListenerStarts) {
  gateway::ModelTransferStatus status;
  // The fields are given positionally: state, configured port, bound port (none yet), detail
  // (none) and the connection cap of 64.
  status.set({"waiting_for_credentials", 8301, std::nullopt, std::nullopt, 64});
  // With no connection limit passed, activeConnections and rejectedConnections are reported as 0,
  // and the unset optionals come out as null.
  const auto reply = model_transfer_status_reply(status, nullptr);
  EXPECT_EQ(reply.dump(),
            R"({"state":"waiting_for_credentials","configuredPort":8301,"boundPort":null,"detail":null,)"
            R"("activeConnections":0,"rejectedConnections":0,"maxConnections":64})");
  auto limit = std::make_shared<gateway::ListenerConnectionLimit>("model_transfer", 64);
  // The permit stays alive to the end of the test, so the limit counts one admitted connection
  // when the second reply is rendered.
  auto permit = limit->try_admit();
  status.set({"ready", 8301, 8301, std::nullopt, 64});
  const auto ready = model_transfer_status_reply(status, limit.get());
  EXPECT_EQ(ready["boundPort"], 8301);
  EXPECT_EQ(ready["activeConnections"], 1);
}

// A one-shot TCP peer answering `reply` to whatever it reads.
class FakePeer {
 public:
  explicit FakePeer(std::string reply, bool silent = false) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // Binding with a zeroed sin_port lets the kernel pick a free port, which getsockname then
    // reads back into port_.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves one client only. In silent mode it sends nothing and keeps the socket open
    // until the destructor sets stop_, so a probe waiting on it runs into its timeout.
    thread_ = std::thread([this, silent] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts the listening socket down, which lets the thread
      // end when no client ever connected.
      if (c < 0) return;
      char buf[1024];
      (void)::read(c, buf, sizeof buf);
      if (!silent) (void)::write(c, reply_.data(), reply_.size());
      while (silent && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(c);
    });
  }
  ~FakePeer() {
    // stop_ is set before the shutdown so a silent thread leaves its wait loop and the join below
    // cannot hang.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs one probe to completion through test::run_async and returns its JSON result.
json::Value probe(std::string host, std::uint16_t port, std::uint64_t timeout_ms) {
  return test::run_async([&](auto) -> boost::asio::awaitable<json::Value> {
    ProbeRequest r{host, port, timeout_ms};
    auto probing = probe_model_transfer_listener(std::move(r), rt::process_clock());
    co_return co_await std::move(probing);
  });
}

TEST(ProbeModelTransfer, Outcomes) {
  {
    FakePeer peer("HTTP/1.1 204 No Content\r\n\r\n");
    const auto r = probe("127.0.0.1", peer.port(), 2000);
    EXPECT_EQ(r["code"], "available");
    EXPECT_EQ(r["httpStatus"], 204);
    EXPECT_EQ(r["detail"], "127.0.0.1:" + std::to_string(peer.port()) + " returned the model-transfer probe response");
  }
  {
    FakePeer peer("HTTP/1.1 404 Not Found\r\n\r\n");
    const auto r = probe("127.0.0.1", peer.port(), 2000);
    EXPECT_EQ(r["code"], "unexpected_http");
    EXPECT_EQ(r["httpStatus"], 404);
  }
  {
    // The peer closes right after this bare status line, with no blank line ending the headers,
    // and the probe still reads it as a 204.
    FakePeer peer("HTTP/1.1 204");
    EXPECT_EQ(probe("127.0.0.1", peer.port(), 2000)["code"], "available");
  }
  {
    FakePeer peer("garbage\r\n\r\n");
    const auto r = probe("127.0.0.1", peer.port(), 2000);
    EXPECT_TRUE(r["httpStatus"].is_null());
    EXPECT_NE(r["detail"].get<std::string>().find("an invalid HTTP response"), std::string::npos);
  }
  {
    // A 5000-byte reply with no line break goes past the probe's 4096-byte response limit.
    FakePeer peer(std::string(5000, 'x'));
    const auto r = probe("127.0.0.1", peer.port(), 2000);
    EXPECT_NE(r["detail"].get<std::string>().find("exceeds 4096 bytes"), std::string::npos) << r.dump();
  }
  {
    // The silent peer never answers. The expected detail shows that a requested timeout of 0 ms is
    // raised to 100 ms.
    FakePeer peer("", true);
    const auto r = probe("127.0.0.1", peer.port(), 0);
    EXPECT_EQ(r["code"], "timeout");
    EXPECT_EQ(r["detail"], "127.0.0.1:" + std::to_string(peer.port()) + " did not answer within 100 ms");
  }
  // The peer below is destroyed at the end of its block, so its port is left closed and the next
  // probe gets connection_refused.
  std::uint16_t closed = 0;
  {
    FakePeer peer("x");
    closed = peer.port();
  }
  EXPECT_EQ(probe("127.0.0.1", closed, 2000)["code"], "connection_refused");
  // Each host here is malformed: empty, holding a space, carrying a scheme, a path, a query or a
  // fragment marker, or an empty bracketed literal.
  for (const char* bad : {"", "a b", "http://x", "x/y", "x?y", "x#y", "[]"}) {
    EXPECT_EQ(probe(bad, 1, 100)["code"], "invalid_address") << bad;
  }
  // A 254-character name fails on length alone.
  EXPECT_EQ(probe(std::string(254, 'a'), 1, 100)["code"], "invalid_address");
  // Names under the reserved .invalid domain never resolve, so this probe fails in name lookup
  // rather than on connect.
  EXPECT_EQ(probe("no-such-host.invalid", 1, 5000)["code"], "dns_error");
}

TEST(ProbeModelTransfer, PayloadForms) {
  // The object form is decoded by member name, and an unknown member such as x is ignored.
  auto object = json::decode<ProbeRequest>(json::Value::parse(R"({"host":"h","port":1,"timeoutMs":5,"x":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->host, "h");
  // The array form is positional: host, port, then the timeout in milliseconds.
  auto array = json::decode<ProbeRequest>(json::Value::parse(R"(["h",2,5])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->port, 2);
  // A missing timeoutMs fails the decode, and so does a port above 65535.
  EXPECT_FALSE(json::decode<ProbeRequest>(json::Value::parse(R"({"host":"h","port":1})")));
  EXPECT_FALSE(json::decode<ProbeRequest>(json::Value::parse(R"({"host":"h","port":70000,"timeoutMs":1})")));
}

}  // namespace
}  // namespace mrvn::model_transfer
