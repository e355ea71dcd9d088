/*
 * Exercises a keyed store through single-threaded calls, a contended get-or-set, and JSON export
 * and merge. The tests pin down what happens at the edges: absent keys, a full store, many
 * removals and rejected JSON. Store state is local to a test, so they don't depend on one another.
 */
#include "tools/store/store.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <thread>

#include "tools/store/store_json.h"

namespace kd::store {
namespace {

TEST(StoreTest, BasicOperations) {
  Store<std::string, int> s;
  EXPECT_EQ(s.Length(), 0);
  // Get on an absent key yields the value type's default, so only GetOk or Has can tell a stored 0
  // from a missing entry.
  EXPECT_EQ(s.Get("missing"), 0);
  EXPECT_FALSE(s.GetOk("missing"));
  s.Set("a", 1);
  s.Set("b", 2);
  EXPECT_TRUE(s.Has("a"));
  EXPECT_EQ(*s.GetOk("b"), 2);
  s.SetFunc("a", [](int v) { return v + 10; });
  // An absent key hands the callback the default value, so "new" becomes 0 + 5 = 5.
  s.SetFunc("new", [](int v) { return v + 5; });
  EXPECT_EQ(s.Get("a"), 11);
  EXPECT_EQ(s.Get("new"), 5);
  EXPECT_EQ(s.GetAll().size(), 3u);
  EXPECT_EQ(s.Values().size(), 3u);
  s.Reset({{"x", 9}});
  EXPECT_EQ(s.Length(), 1);
  s.RemoveAll();
  EXPECT_EQ(s.Length(), 0);
}

TEST(StoreTest, RemoveKeepsEntriesAcrossCompactions) {
  Store<std::string, int> s;
  for (int i = 0; i < 50; ++i) s.Set("keep" + std::to_string(i), i);
  // Removals of missing keys count toward the compaction too; it must keep what remains.
  for (int i = 0; i < 450; ++i) s.Remove("missing" + std::to_string(i));
  s.Remove("keep0");
  EXPECT_EQ(s.Length(), 49);
  EXPECT_EQ(s.Get("keep49"), 49);
}

TEST(StoreTest, SetIfLessThanLimit) {
  Store<std::string, int> s;
  EXPECT_TRUE(s.SetIfLessThanLimit("a", 1, 2));
  EXPECT_TRUE(s.SetIfLessThanLimit("b", 2, 2));
  EXPECT_FALSE(s.SetIfLessThanLimit("c", 3, 2));
  EXPECT_FALSE(s.Has("c"));
  EXPECT_TRUE(s.SetIfLessThanLimit("a", 7, 2));  // an existing key is replaced even when full
  EXPECT_EQ(s.Get("a"), 7);
}

TEST(StoreTest, GetOrSetCallsTheFactoryOnceUnderContention) {
  Store<std::string, int> s;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The factory returns the incremented counter, so a second run would hand some thread 2
    // instead of 1.
    threads.emplace_back([&] { EXPECT_EQ(s.GetOrSet("k", [&] { return ++calls; }), 1); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(StoreTest, JSONRoundTripMergesEntries) {
  Store<std::string, int> s;
  s.Set("a", 1);
  s.Set("b", 2);
  // Inserted last but expected first in the output, which shows that keys are written in sorted
  // order.
  s.Set("0", 0);
  EXPECT_EQ(boost::json::serialize(ToJSON(s)), R"({"0":0,"a":1,"b":2})");
  ASSERT_TRUE(MergeJSON(s, R"({"b":20,"c":3})"));
  EXPECT_EQ(s.Get("a"), 1);
  EXPECT_EQ(s.Get("b"), 20);
  EXPECT_EQ(s.Get("c"), 3);
  EXPECT_FALSE(MergeJSON(s, "[1,2]"));
  // A value of the wrong type makes the merge fail, and its key must not appear in the store.
  EXPECT_FALSE(MergeJSON(s, R"({"d":"text"})"));
  EXPECT_FALSE(s.Has("d"));
}

}  // namespace
}  // namespace kd::store
