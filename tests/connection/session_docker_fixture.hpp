// A minimal Docker daemon for session tests (ping, images, containers).
#pragma once

#include <memory>
#include <string>

namespace mrvn::connection::test {

class SessionDocker {
 public:
  /// Answers the default routes and lists one image.
  SessionDocker();
  ~SessionDocker();
  std::string socket_path() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace mrvn::connection::test
