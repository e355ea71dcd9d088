#include "tools/sync/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kd::sync {
namespace {

TEST(SnapshotTest, EveryThreadSeesEachNewValue) {
  Snapshot<int> snapshot(std::make_shared<const int>(0));
  std::atomic<int> published{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int seen = 0; seen < 1000;) {
        const int before = published.load();
        const int value = *snapshot.Load();
        // Never older than what was published before the read began.
        if (value < before) stale = true;
        seen = value;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) {
    snapshot.Store(std::make_shared<const int>(i));
    published = i;
  }
  for (auto& r : readers) r.join();
  EXPECT_FALSE(stale);
}

TEST(SnapshotTest, ManySnapshotsOnOneThreadKeepTheirOwnValues) {
  // More snapshots than a thread caches: values sharing a cache slot must never mix.
  std::vector<std::unique_ptr<Snapshot<int>>> snapshots;
  for (int i = 0; i < 300; ++i) {
    snapshots.push_back(std::make_unique<Snapshot<int>>(std::make_shared<const int>(i)));
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(*snapshots[i]->Load(), i + round * 1000);
    for (int i = 0; i < 300; ++i)
      snapshots[i]->Store(std::make_shared<const int>(i + (round + 1) * 1000));
  }
  Snapshot<int> empty;
  EXPECT_EQ(empty.Load(), nullptr);
  auto old = snapshots[0]->Exchange(std::make_shared<const int>(-1));
  EXPECT_EQ(*old, 3000);
  EXPECT_EQ(*snapshots[0]->Load(), -1);
}

}  // namespace
}  // namespace kd::sync
