/*
 * Checks that manifest_peer_serve_settings builds a reusable source that reads the peerServe
 * settings from a manifest through a shared ManifestSummaryCache, and that the source returns
 * nothing when the file is unreadable or not JSON.
 */
#include "modules/model_transfer/peer_serving_sources.hpp"

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_transfer {
namespace {

TEST(ManifestPeerServeSettings, ReadFromTheSharedSnapshotOrNoneWhenUnreadable) {
  mrvn::testing::TempDir dir;
  const std::string disk = dir.file("disk");
  const std::string path = dir.file("manifest.json");
  // The manifest names one cache disk, and the expected hub_dir is derived from its hostPath.
  // externalRental sits outside peerServe but is still carried into the settings.
  mrvn::testing::write_text(path, R"({"image": "img", "dataRoot": ")" + dir.file("data") +
                                      R"(", "cacheDisks": [{"hostPath": ")" + disk + R"("}],
      "peerServe": {"enabled": false, "maxSessions": 8, "aggregateMiBps": 50}, "externalRental": true})");
  auto shared = std::make_shared<manifest::ManifestSummaryCache>();
  const auto source = manifest_peer_serve_settings(path, shared);
  // Calling the same source twice must give the same settings each time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto s = source();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->enabled);
    EXPECT_TRUE(s->external_rental);
    EXPECT_EQ(s->max_sessions, 8u);
    EXPECT_EQ(s->aggregate_mibps, 50u);
    EXPECT_EQ(s->hub_dir, cache::join_hub_dir(disk));
  }
  // The capabilities' reads of the same cache see the snapshot the source used.
  ASSERT_NE(shared->manifest(path), nullptr);
  EXPECT_FALSE(shared->manifest(path)->peerServe.enabled);

  // After the file is rewritten with invalid JSON, the same source returns nothing instead of the
  // earlier settings.
  mrvn::testing::write_text(path, "{not json");
  EXPECT_FALSE(source().has_value());
  EXPECT_FALSE(manifest_peer_serve_settings(dir.file("missing.json"), shared)().has_value());
}

}  // namespace
}  // namespace mrvn::model_transfer
