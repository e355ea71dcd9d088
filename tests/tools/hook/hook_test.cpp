#include "tools/hook/hook.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kd::hook {
namespace {

struct TestEvent : Event {
  std::vector<std::string> tags;
  std::vector<std::string> trace;
  std::vector<std::string> Tags() const { return tags; }
};

// A handler that records its name and continues the chain.
Handler<TestEvent> Step(const std::string& name, int priority = 0, std::string id = "") {
  return {[name](TestEvent& e) {
            e.trace.push_back(name);
            return e.Next();
          },
          std::move(id), priority};
}

std::function<Result<>(TestEvent&)> Final(const std::string& name) {
  return [name](TestEvent& e) {
    e.trace.push_back(name);
    return e.Next();
  };
}

using Trace = std::vector<std::string>;

TEST(HookTest, RunsByPriorityWithTiesInBindOrderThenOneOffs) {
  Hook<TestEvent> h;
  h.Bind(Step("a"));
  h.Bind(Step("b"));
  h.Bind(Step("late-low", -5));
  h.Bind(Step("high", 10));
  h.Bind(Step("c"));
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, Final("default1"), Final("default2")));
  EXPECT_EQ(e.trace, (Trace{"late-low", "a", "b", "c", "high", "default1", "default2"}));
}

TEST(HookTest, EmptyHookRunsOneOffsOrSucceeds) {
  Hook<TestEvent> h;
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, Final("x"), Final("y")));
  EXPECT_EQ(e.trace, (Trace{"x", "y"}));
  TestEvent nothing;
  EXPECT_TRUE(h.Trigger(nothing));
  EXPECT_TRUE(nothing.Next());  // no next step: success, no effect
}

TEST(HookTest, BindWithExistingIdReplacesInPlace) {
  Hook<TestEvent> h;
  h.Bind(Step("first", 0, "one"));
  h.Bind(Step("second", 0, "two"));
  EXPECT_EQ(h.Bind(Step("replaced", 0, "one")), "one");
  EXPECT_EQ(h.Length(), 2);
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, (Trace{"replaced", "second"}));
}

TEST(HookTest, GeneratedIdsAreUniqueLettersAndDigits) {
  Hook<TestEvent> h;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(h.BindFunc(Final("x")));
  EXPECT_EQ(ids.size(), 200u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 20u);
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
  }
}

TEST(HookTest, UnbindRemovesOnlyKnownIds) {
  Hook<TestEvent> h;
  h.Bind(Step("a", 0, "a"));
  h.Bind(Step("b", 0, "b"));
  h.Bind(Step("c", 0, "c"));
  h.Unbind("missing");
  EXPECT_EQ(h.Length(), 3);
  h.Unbind("a", "c");
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, (Trace{"b"}));
  h.UnbindAll();
  EXPECT_EQ(h.Length(), 0);
}

TEST(HookTest, HandlerThatDoesNotCallNextStopsTheChain) {
  Hook<TestEvent> h;
  h.Bind(Step("a"));
  h.BindFunc([](TestEvent& e) -> Result<> {
    e.trace.push_back("stop");
    return {};
  });
  h.Bind(Step("never"));
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, Final("default")));
  EXPECT_EQ(e.trace, (Trace{"a", "stop"}));

  Hook<TestEvent> failing;
  failing.BindFunc([](TestEvent&) -> Result<> { return Fail("boom"); });
  TestEvent f;
  auto r = failing.Trigger(f, Final("default"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
  EXPECT_TRUE(f.trace.empty());
}

TEST(HookTest, HandlerRunsAroundNextAndMayWrapItsError) {
  Hook<TestEvent> h;
  h.BindFunc([](TestEvent& e) -> Result<> {
    e.trace.push_back("before");
    auto r = e.Next();
    e.trace.push_back("after");
    if (!r) return Wrap(r.error(), "outer");
    return r;
  });
  TestEvent e;
  auto r = h.Trigger(e, [](TestEvent& ev) -> Result<> {
    ev.trace.push_back("default");
    return Fail("inner");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "outer: inner");
  EXPECT_EQ(e.trace, (Trace{"before", "default", "after"}));
}

TEST(HookTest, BindingDuringTriggerAffectsOnlyLaterTriggers) {
  Hook<TestEvent> h;
  h.BindFunc([&h](TestEvent& e) -> Result<> {
    h.Bind(Step("added"));
    return e.Next();
  });
  TestEvent first;
  ASSERT_TRUE(h.Trigger(first));
  EXPECT_TRUE(first.trace.empty());
  TestEvent second;
  ASSERT_TRUE(h.Trigger(second));
  EXPECT_EQ(second.trace, (Trace{"added"}));
}

TEST(TaggedHookTest, RunsOnlyForMatchingTagsAndKeepsTheChainGoing) {
  Hook<TestEvent> h;
  TaggedHook<TestEvent> posts(h, {"posts"});
  TaggedHook<TestEvent> any(h, {});
  posts.Bind(Step("posts"));
  any.Bind(Step("any"));
  h.Bind(Step("plain"));

  TestEvent users;
  users.tags = {"users", "id_users"};
  ASSERT_TRUE(posts.Trigger(users, Final("default")));
  EXPECT_EQ(users.trace, (Trace{"any", "plain", "default"}));

  TestEvent post;
  post.tags = {"id_posts", "posts"};
  ASSERT_TRUE(h.Trigger(post, Final("default")));
  EXPECT_EQ(post.trace, (Trace{"posts", "any", "plain", "default"}));
  EXPECT_EQ(posts.Length(), 3);  // views act on the whole hook
}

TEST(TaggedHookTest, CanTriggerOn) {
  Hook<TestEvent> h;
  struct Case {
    std::vector<std::string> view, tags;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {"a"}, true},
      {{"a"}, {}, false},
      {{"a"}, {"b"}, false},
      {{"a", "b"}, {"c", "b"}, true},
      {{"Posts"}, {"posts"}, false},  // exact, case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaggedHook<TestEvent>(h, c.view).CanTriggerOn(c.tags), c.want)
        << testing::PrintToString(c.view) << " on " << testing::PrintToString(c.tags);
  }
}

// Binding, unbinding and triggering from several threads at once (run under ThreadSanitizer too).
TEST(HookTest, ConcurrentBindAndTrigger) {
  Hook<TestEvent> h;
  std::atomic<int> default_runs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 300; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        h.Bind(Step(id, i % 7 - 3, id));
        if (i % 3 == 0) h.Unbind(id);
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        TestEvent e;
        auto r = h.Trigger(e, [&](TestEvent& ev) -> Result<> {
          default_runs.fetch_add(1);
          return ev.Next();
        });
        ASSERT_TRUE(r);
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
  stop.store(true);
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_GT(default_runs.load(), 0);
  EXPECT_LE(h.Length(), 30);
}

}  // namespace
}  // namespace kd::hook
