// The staging side of the test NFS server: a node manifest whose shared
// origin is this test's directory of the export (or a mounted path), a
// primary cache, and a module context that collects the worker's events.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/worker_module.hpp"
#include "module/ws_message.hpp"
#include "modules/cache/origin_nfs_fixture.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "runtime/channel.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging::test {

using cache::origin::nfs::test::random_bytes;
using cache::origin::nfs::test::read_all;

class StagingNfsTest : public cache::origin::nfs::test::NfsOriginTest {
 protected:
  /// The shared origin as the node manifest names it.
  std::string nfs_origin_json() const {
    const auto c = config();
    return R"({"kind":"nfs","host":")" + c.host + R"(","export":")" + c.exportPath + R"(","subpath":")" + *c.subpath +
           R"(","nfsPort":)" + std::to_string(*c.nfsPort) + R"(,"mountPort":)" + std::to_string(*c.mountPort) + "}";
  }
  static std::string path_origin_json(const std::filesystem::path& root) {
    return R"({"kind":"path","hostPath":")" + root.string() + R"("})";
  }
  /// The node manifest with the primary cache and `origin_json` (empty:
  /// no shared origin); seeds run at 1 GiB/s.
  void write_manifest(const std::string& origin_json) {
    std::string text = R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary_.string() +
                       R"("}],"peerServe":{"aggregateMiBps":1024}})";
    if (!origin_json.empty()) text.insert(text.size() - 1, R"(,"sharedOrigin":)" + origin_json);
    mrvn::testing::write_text(manifest_.string(), text);
    auto loaded = manifest::load_manifest(manifest_);
    EXPECT_TRUE(loaded) << loaded.error();
  }
  module::ModuleContextPtr context(boost::asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = manifest_, .outbound = channel_.sender, .executor = ex,
        .clock = rt::process_clock()});
  }
  /// The `detail` of every activity event so far ("" for a cleared one).
  std::vector<std::string> activity_details() {
    std::vector<std::string> out;
    while (auto event = channel_.receiver.try_recv()) {
      if (event->type != "worker:activity") continue;
      const json::Value payload = module::payload_of(*event);
      out.push_back(payload["activity"].is_object() ? payload["activity"].value("detail", "") : "");
    }
    return out;
  }

  mrvn::testing::TempDir local_;
  std::filesystem::path primary_ = local_.path() / "primary";
  std::filesystem::path manifest_ = local_.path() / "manifest.json";
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(1024);
};

}  // namespace mrvn::staging::test
