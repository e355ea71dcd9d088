#include "tools/hook/hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

// Counts the allocations of the current thread while counting is on; otherwise plain malloc, so
// the other tests of the binary see no difference. The sanitizers bring their own operator new
// (and check its pairing with delete), so there the count is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#endif
namespace {
thread_local bool counting_allocations = false;
thread_local int allocations = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The other forms of new and delete (array, nothrow) call these.
void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, so the compiler does not see free() paired with operator new at the call sites.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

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
  h.Bind({[&h](TestEvent& e) -> Result<> {
            h.Unbind("b");
            h.Bind(Step("replaced", 0, "a"));
            h.Bind(Step("added", 5, "added"));
            return e.Next();
          },
          "binder", -1});
  h.Bind(Step("a", 0, "a"));
  h.Bind(Step("b", 0, "b"));
  TestEvent first;
  ASSERT_TRUE(h.Trigger(first, Final("default")));
  EXPECT_EQ(first.trace, (Trace{"a", "b", "default"}));
  TestEvent second;
  ASSERT_TRUE(h.Trigger(second, Final("default")));
  EXPECT_EQ(second.trace, (Trace{"replaced", "added", "default"}));

  Hook<TestEvent> cleared;
  cleared.BindFunc([&cleared](TestEvent& e) -> Result<> {
    cleared.UnbindAll();
    return e.Next();
  });
  cleared.Bind(Step("still runs"));
  TestEvent e;
  ASSERT_TRUE(cleared.Trigger(e));
  EXPECT_EQ(e.trace, (Trace{"still runs"}));
  EXPECT_EQ(cleared.Length(), 0);
}

// A step may trigger another hook with its own event (a default action firing the next stage of
// the operation); whatever that chain does, Next() then continues the step's own chain.
TEST(HookTest, TriggeringTheSameEventFromAStepKeepsItsChain) {
  Hook<TestEvent> inner;
  inner.Bind(Step("inner"));
  inner.BindFunc([](TestEvent& e) -> Result<> {
    e.trace.push_back("inner stops");
    return {};
  });
  Hook<TestEvent> outer;
  outer.BindFunc([&inner](TestEvent& e) -> Result<> {
    e.trace.push_back("a");
    if (auto r = inner.Trigger(e, Final("inner default")); !r) return r;
    e.trace.push_back("a again");
    return e.Next();
  });
  outer.Bind(Step("b"));
  TestEvent e;
  ASSERT_TRUE(outer.Trigger(e, [&inner](TestEvent& ev) -> Result<> {
    ev.trace.push_back("outer default");
    return inner.Trigger(ev);
  }));
  EXPECT_EQ(e.trace, (Trace{"a", "inner", "inner stops", "a again", "b", "outer default", "inner",
                            "inner stops"}));
  // The chains are gone with their Trigger calls.
  EXPECT_TRUE(e.Next());
  EXPECT_EQ(e.trace.size(), 8u);

  // The same hook again, one level deep.
  Hook<TestEvent> self;
  self.BindFunc([&self](TestEvent& ev) -> Result<> {
    ev.trace.push_back("enter");
    if (ev.trace.size() == 1) {
      if (auto r = self.Trigger(ev, Final("nested default")); !r) return r;
    }
    return ev.Next();
  });
  TestEvent nested;
  ASSERT_TRUE(self.Trigger(nested, Final("default")));
  EXPECT_EQ(nested.trace, (Trace{"enter", "enter", "nested default", "default"}));
}

// A copy is made to outlive the chain or to trigger other hooks with: it must not reach into the
// chain of the original, which lives on another stack.
TEST(HookTest, CopiesOfAnEventAreOutsideItsChain) {
  Hook<TestEvent> h;
  TestEvent copy;
  h.BindFunc([&copy](TestEvent& e) -> Result<> {
    e.trace.push_back("first");
    TestEvent constructed(e);
    EXPECT_TRUE(constructed.Next());
    EXPECT_EQ(constructed.trace, (Trace{"first"}));
    copy = e;
    EXPECT_TRUE(copy.Next());
    EXPECT_EQ(copy.trace, (Trace{"first"}));
    e = TestEvent{};  // assigning keeps the event in its own chain
    return e.Next();
  });
  h.Bind(Step("second"));
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, Final("default")));
  EXPECT_EQ(e.trace, (Trace{"second", "default"}));
  EXPECT_EQ(copy.trace, (Trace{"first"}));

  // A copy kept past the Trigger runs chains of its own.
  Hook<TestEvent> later;
  later.Bind(Step("later"));
  ASSERT_TRUE(later.Trigger(copy, Final("default")));
  EXPECT_EQ(copy.trace, (Trace{"first", "later", "default"}));
}

// Every request fires many hooks: triggering a bound hook must not allocate, whatever the one-off
// captures (it is not copied into a function object).
TEST(HookTest, TriggerDoesNotAllocate) {
  if (!kCountsAllocations) GTEST_SKIP() << "allocations are not counted under the sanitizers";
  Hook<TestEvent> execute;
  execute.BindFunc([](TestEvent& e) { return e.Next(); });
  Hook<TestEvent> h;
  h.BindFunc([](TestEvent& e) { return e.Next(); });
  h.Bind({[](TestEvent& e) { return e.Next(); }, "", -3});
  int runs = 0, executed = 0;
  auto run_once = [&] {
    TestEvent e;
    // Three references: more than a function object keeps without allocating.
    return h.Trigger(e, [&runs, &executed, &execute](TestEvent& ev) -> Result<> {
      ++runs;
      return execute.Trigger(ev, [&executed](TestEvent& ex) -> Result<> {
        ++executed;
        return ex.Next();
      });
    });
  };
  ASSERT_TRUE(run_once());
  counting_allocations = true;
  allocations = 0;
  bool all_ok = true;
  for (int i = 0; i < 10; ++i) all_ok = run_once().has_value() && all_ok;
  counting_allocations = false;
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(runs, 11);
  EXPECT_EQ(executed, 11);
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
  std::atomic<int> binders_left{3};
  std::atomic<int> triggers{0};
  std::atomic<int> default_runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&h, &binders_left, t] {
      for (int i = 0; i < 300; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        h.Bind(Step(id, i % 7 - 3, id));
        if (i % 3 == 0) h.Unbind(id);
      }
      binders_left.fetch_sub(1);
    });
  }
  for (int t = 0; t < 3; ++t) {
    // Each trigger thread keeps going until the binders are done, and runs a few times anyway so
    // the check below never depends on how the threads were scheduled.
    threads.emplace_back([&] {
      for (int n = 0; n < 20 || binders_left.load() > 0; ++n) {
        TestEvent e;
        auto r = h.Trigger(e, [&](TestEvent& ev) -> Result<> {
          default_runs.fetch_add(1);
          return ev.Next();
        });
        triggers.fetch_add(1);
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every handler continues the chain, so every trigger reached its default action.
  EXPECT_GE(triggers.load(), 60);
  EXPECT_EQ(default_runs.load(), triggers.load());
  // Per thread, ids 1, 4 and 7 were last unbound (290 + id is a multiple of 3): no write was lost.
  EXPECT_EQ(h.Length(), 21);
}

}  // namespace
}  // namespace kd::hook
