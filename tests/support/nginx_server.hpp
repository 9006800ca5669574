// nginx serving a directory over plain HTTP on a loopback port: the anchor
// that download and staging benchmarks compare with (package nginx-light).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/programs.hpp"
#include "support/subprocess.hpp"

namespace mrvn::testing {

class NginxStaticServer {
 public:
  /// Serves `root` on 127.0.0.1:`port` with `workers` worker processes and
  /// sendfile; configuration, pid and logs go to `work_dir`. Starts nothing
  /// when nginx is not installed (`running()` is false).
  NginxStaticServer(const std::filesystem::path& root, const std::filesystem::path& work_dir, int port,
                    int workers = 4) {
    const std::string nginx = find_program("nginx");
    if (nginx.empty()) return;
    std::filesystem::create_directories(work_dir);
    const std::filesystem::path conf_path = work_dir / "nginx.conf";
    {
      std::ofstream conf(conf_path);
      conf << "worker_processes " << workers << ";\npid " << (work_dir / "nginx.pid").string() << ";\n"
           << "error_log " << (work_dir / "error.log").string() << ";\n"
           << "events { worker_connections 4096; }\n"
           << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
           << "  client_body_temp_path " << work_dir.string() << ";\n"
           << "  server { listen 127.0.0.1:" << port << "; root " << root.string() << "; } }\n";
    }
    ProcessSpec spec;
    spec.argv = {nginx, "-p", work_dir.string(), "-c", conf_path.string(), "-g", "daemon off;"};
    child_ = std::make_unique<Child>(spec);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~NginxStaticServer() {
    if (child_) {
      // A graceful stop takes the worker processes down with the master.
      child_->signal(SIGQUIT);
      (void)child_->wait(std::chrono::seconds(10));
    }
  }
  NginxStaticServer(const NginxStaticServer&) = delete;
  NginxStaticServer& operator=(const NginxStaticServer&) = delete;

  bool running() const { return child_ != nullptr; }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace mrvn::testing
