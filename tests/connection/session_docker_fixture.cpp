#include "connection/session_docker_fixture.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace mrvn::connection::test {

namespace {

std::string answer_for(const std::string& request) {
  const auto start = request.find(' ');
  const auto end = request.find(' ', start + 1);
  std::string path = start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  std::string status = "200 OK";
  std::string type = "application/json";
  std::string body;
  if (path.ends_with("/_ping")) {
    type = "text/plain";
    body = "OK";
  } else if (path.ends_with("/images/json")) {
    body = R"([{"Id":"sha256:111","ParentId":"","RepoTags":["a/b:1"],"RepoDigests":[],"Created":1,"Size":10,)"
           R"("Labels":null}])";
  } else if (path.ends_with("/containers/json")) {
    body = "[]";
  } else {
    status = "404 Not Found";
    body = R"({"message":"not found"})";
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nApi-Version: 1.43\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// A minimal Docker API on a Unix socket: one request per connection.
struct SessionDocker::Server {
  std::filesystem::path dir;
  std::string path;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Server() {
    char tmpl[] = "/tmp/mrvn-docker-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = (dir / "docker.sock").string();
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd, 16);
    thread = std::thread([this] { serve(); });
  }
  ~Server() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
    std::filesystem::remove_all(dir);
  }

  void serve() {
    while (!stopping) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer = answer_for(request);
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }
};

SessionDocker::SessionDocker() : server_(std::make_unique<Server>()) {}
SessionDocker::~SessionDocker() = default;
std::string SessionDocker::socket_path() const { return server_->path; }

}  // namespace mrvn::connection::test
