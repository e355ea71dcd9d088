/*
 * Tests the batch handler without an app, by giving it a write callback that collects batches in
 * memory. Logged entries queue until the batch size is reached or WriteAll is called, and then go
 * to the callback in one vector. Handlers derived with attributes or groups share the queue and
 * minimum level of their root and differ in how they shape an entry's data. The later tests also
 * cover how attribute values and errors turn into JSON and into text.
 */
#include "core/logs/batch_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/logger/logger.h"
#include "tools/validation/validation.h"

namespace kd::core::logs {
namespace {

namespace json = boost::json;

// Collects what the handler writes: one vector per WriteFunc call.
struct Sink {
  // Guards batches, since the concurrent test makes several threads write at once. Direct reads of
  // batches are limited to a test that logs from one thread; others go through All().
  std::mutex mu;
  std::vector<std::vector<Log>> batches;

  // The callback captures this, so the sink must outlive the handler and stay at the same address.
  // A batch_size of 0 leaves the choice of size to the handler.
  BatchOptions Options(int batch_size = 0) {
    BatchOptions options;
    options.BatchSize = batch_size;
    options.WriteFunc = [this](std::vector<Log> logs) -> Result<> {
      std::lock_guard lock(mu);
      batches.push_back(std::move(logs));
      return {};
    };
    return options;
  }

  // Flattens the batches in the order they were written and returns copies, so callers can inspect
  // them without holding the lock.
  std::vector<Log> All() {
    std::lock_guard lock(mu);
    std::vector<Log> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

std::shared_ptr<BatchHandler> MustNew(BatchOptions options) {
  auto handler = BatchHandler::New(std::move(options));
  EXPECT_TRUE(handler) << handler.error().Message();
  return *handler;
}

// A missing callback is reported when the handler is created, not at the first write.
TEST(BatchHandlerTest, RequiresWriteFunc) {
  auto handler = BatchHandler::New(BatchOptions{});
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().Message(), "options.WriteFunc must be set");
}

TEST(BatchHandlerTest, WritesFullBatchesAtOnceAndTheRestOnWriteAll) {
  struct Case {
    int configured;
    size_t effective;
  };
  // A configured 0 must behave as kDefaultBatchSize. For size 200, the 250 entries give 250 / 200
  // = 1 full batch and 250 % 200 = 50 left pending.
  for (const Case& c : {Case{0, kDefaultBatchSize}, Case{200, 200}}) {
    SCOPED_TRACE(c.configured);
    Sink sink;
    auto handler = MustNew(sink.Options(c.configured));
    for (int i = 0; i < 250; ++i) handler->Info("entry " + std::to_string(i), {{"i", i}});

    ASSERT_EQ(sink.batches.size(), 250 / c.effective);
    for (const auto& batch : sink.batches) EXPECT_EQ(batch.size(), c.effective);
    // Needs at least one full batch, so the effective size must not exceed 250.
    EXPECT_EQ(sink.batches[0][0].Message, "entry 0");
    EXPECT_EQ(handler->Pending(), 250 % c.effective);

    ASSERT_TRUE(handler->WriteAll());
    EXPECT_EQ(handler->Pending(), 0u);
    auto all = sink.All();
    ASSERT_EQ(all.size(), 250u);
    EXPECT_EQ(all.back().Message, "entry 249");
    EXPECT_EQ(all.back().Data.at("i"), 249);

    // Nothing pending: no empty write.
    size_t writes = sink.batches.size();
    ASSERT_TRUE(handler->WriteAll());
    EXPECT_EQ(sink.batches.size(), writes);
  }
}

TEST(BatchHandlerTest, WriteErrorOfAFullBatchIsReturnedByHandle) {
  BatchOptions options;
  // With a size of 1 the first entry is already a full batch, so the write runs inside Handle and
  // its error becomes the result of Handle.
  options.BatchSize = 1;
  options.WriteFunc = [](std::vector<Log>) -> Result<> { return Fail("disk full"); };
  auto handler = MustNew(std::move(options));
  auto handled = handler->Handle({std::chrono::system_clock::now(), logger::kInfo, "m", {}});
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Message(), "disk full");
}

TEST(BatchHandlerTest, BeforeAddSeesTheEntryAndMayDropIt) {
  Sink sink;
  auto options = sink.Options();
  std::vector<std::string> seen;
  options.BeforeAddFunc = [&seen](Log& log) {
    // Recorded before the entry is changed, so "added" is missing from the seen text but present
    // in the written data. The dropped entry is recorded here too, though it is never written.
    seen.push_back(log.Message + "/" + std::to_string(log.Level) + "/" + json::serialize(log.Data));
    if (log.Message == "drop") return false;
    log.Data["added"] = true;
    return true;
  };
  auto handler = MustNew(std::move(options));
  handler->Warn("keep", {{"k", "v"}});
  handler->Info("drop");
  ASSERT_TRUE(handler->WriteAll());

  EXPECT_EQ(seen, (std::vector<std::string>{"keep/4/{\"k\":\"v\"}", "drop/0/{}"}));
  auto all = sink.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Message, "keep");
  EXPECT_EQ(all[0].Level, logger::kWarn);
  EXPECT_EQ(json::value(all[0].Data), json::parse(R"({"k":"v","added":true})"));
}

TEST(BatchHandlerTest, MinimumLevelIsSharedWithDerivedHandlers) {
  Sink sink;
  auto options = sink.Options();
  options.Level = logger::kWarn;
  auto root = MustNew(std::move(options));
  // Derived before the level changes, so the later SetLevel on the root reaches the child only if
  // the two share one level instead of each having a copy.
  auto child = root->WithAttrs({{"c", 1}});

  EXPECT_FALSE(root->Enabled(logger::kInfo));
  EXPECT_TRUE(root->Enabled(logger::kWarn));
  // Levels are compared as numbers, so a value between or above the named ones works as well.
  EXPECT_TRUE(root->Enabled(logger::kWarn + 1));
  child->Info("below");
  child->Error("above");
  root->SetLevel(logger::kDebug);
  EXPECT_TRUE(child->Enabled(logger::kDebug));
  EXPECT_EQ(child->MinLevel(), logger::kDebug);
  child->Debug("debug now passes");
  // Writing through the root also writes what the child logged. The entry refused earlier does not
  // come back when the level is lowered.
  ASSERT_TRUE(root->WriteAll());

  std::vector<std::string> messages;
  for (const auto& log : sink.All()) messages.push_back(log.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"above", "debug now passes"}));
}

TEST(BatchHandlerTest, DerivedHandlersShapeTheData) {
  using Derive = std::function<std::shared_ptr<BatchHandler>(std::shared_ptr<BatchHandler>)>;
  struct Case {
    std::string name;
    Derive derive;
    std::vector<logger::Attr> attrs;
    std::string want;
  };
  // The order of derivation decides the nesting: attributes bound before WithGroup stay outside
  // the group, and those bound after it go inside along with the record's own. A group that ends
  // up empty is left out, and so is an attribute with an empty key and null value, while a named
  // null is kept.
  const std::vector<Case> cases = {
      {"root", [](auto h) { return h; }, {{"a", 1}, {"b", "x"}}, R"({"a":1,"b":"x"})"},
      {"attrs",
       [](auto h) {
         return h->WithAttrs({{"k", 1}});
       },
       {{"a", 2}},
       R"({"k":1,"a":2})"},
      {"record wins over bound",
       [](auto h) {
         // Both values use the key "a" at the same level, so the record's 2 replaces the bound 1
         // and the key appears once.
         return h->WithAttrs({{"a", 1}});
       },
       {{"a", 2}},
       R"({"a":2})"},
      {"group", [](auto h) { return h->WithGroup("g"); }, {{"a", 1}}, R"({"g":{"a":1}})"},
      {"group then attrs",
       [](auto h) {
         return h->WithGroup("g")->WithAttrs({{"k", 1}});
       },
       {{"a", 2}},
       R"({"g":{"k":1,"a":2}})"},
      {"attrs then group",
       [](auto h) {
         return h->WithAttrs({{"k", 1}})->WithGroup("g");
       },
       {{"a", 2}},
       R"({"k":1,"g":{"a":2}})"},
      {"nested groups",
       [](auto h) { return h->WithGroup("a")->WithGroup("b"); },
       {{"x", true}},
       R"({"a":{"b":{"x":true}}})"},
      {"empty group skipped", [](auto h) { return h->WithGroup("g"); }, {}, R"({})"},
      {"empty attr skipped",
       [](auto h) { return h; },
       {{"", nullptr}, {"n", nullptr}},
       R"({"n":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    auto root = MustNew(sink.Options());
    // Logs through the derived handler but flushes through the root, which works because the entry
    // sits in their shared queue even after the derived handler is released.
    c.derive(root)->Info("m", c.attrs);
    ASSERT_TRUE(root->WriteAll());
    auto all = sink.All();
    ASSERT_EQ(all.size(), 1u);
    // Compares parsed values, so the order of object members is not checked here.
    EXPECT_EQ(json::value(all[0].Data), json::parse(c.want));
  }
}

TEST(BatchHandlerTest, EmptyArgumentsGiveTheSameHandler) {
  Sink sink;
  auto root = MustNew(sink.Options());
  // Compares pointers: with nothing to bind, the call returns the handler itself and not an
  // equivalent new one.
  EXPECT_EQ(root->WithAttrs({}), root);
  EXPECT_EQ(root->WithGroup(""), root);
}

TEST(BatchHandlerTest, NormalisesValuesAndErrors) {
  const validation::FieldError required = validation::Required();
  const json::value required_json = {{"code", required.code}, {"message", required.Rendered()}};
  validation::Errors errors;
  errors.entries["title"] = required;
  auto nested = std::make_shared<validation::Errors>();
  // A nested set of errors with a parameter: {{.max}} is filled in to give "Must be at most 3",
  // and the JSON gains a "params" member that the plain required error does not have.
  nested->entries["max"] =
      validation::FieldError("validation_max", "Must be at most {{.max}}", {{"max", "3"}});
  errors.entries["options"] = std::shared_ptr<const validation::Errors>(nested);
  // Wrapping adds text in front of the errors. The fields stay available under "data", and the
  // wrapped message goes to "raw".
  const Error wrapped = errors.ToError().Wrap("failed to save");

  struct Case {
    std::string name;
    logger::Attr attr;
    json::value want;
  };
  const std::vector<Case> cases = {
      {"bool", {"v", true}, true},
      {"int", {"v", 42}, 42},
      {"double", {"v", 1.5}, 1.5},
      {"string", {"v", "text"}, "text"},
      {"json",
       {"v", json::parse(R"({"m":{"n":[1,"two"]}})")},
       json::parse(R"({"m":{"n":[1,"two"]}})")},
      {"plain error", {"v", Error("boom").Wrap("step")}, "step: boom"},
      {"field error", {"v", required.ToError()}, required_json},
      {"errors by field",
       {"v", std::map<std::string, Error>{{"a", Error("x")}, {"b", required.ToError()}}},
       {{"a", "x"}, {"b", required_json}}},
      {"validation errors",
       {"v", wrapped},
       {{"data",
         {{"options",
           {{"max",
             {{"code", "validation_max"},
              {"message", "Must be at most 3"},
              {"params", {{"max", "3"}}}}}}},
          {"title", required_json}}},
        {"raw", wrapped.Message()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls RecordData directly, without a handler, and expects the converted value under the
    // attribute's key "v".
    EXPECT_EQ(json::value(RecordData({RecordAttr::Of(c.attr)})), json::value({{"v", c.want}}));
  }
}

TEST(BatchHandlerTest, ConcurrentLoggingAndFlushingWriteEachEntryOnce) {
  Sink sink;
  auto root = MustNew(sink.Options(50));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&root, t] {
      auto handler = root->WithAttrs({{"thread", t}});
      for (int i = 0; i < kPerThread; ++i) {
        handler->Info(std::to_string(t) + "-" + std::to_string(i));
        // Flushes at i = 0, 7, ..., 497, which is 72 times per thread, so partial writes mix with
        // the full batches of 50 that other threads trigger.
        if (i % 7 == 0) (void)handler->WriteAll();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Runs after the joins, so no thread can add an entry behind this last flush.
  ASSERT_TRUE(root->WriteAll());

  std::set<std::string> messages;
  for (const auto& log : sink.All()) messages.insert(log.Message);
  // Messages such as "2-17" are unique across threads, so 4 * 500 = 2000 is expected twice: a
  // higher total here would mean duplicates, and fewer distinct messages would mean lost entries.
  EXPECT_EQ(sink.All().size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(messages.size(), size_t{kThreads * kPerThread});
}

TEST(AttrTextTest, PrintsJSONAndErrors) {
  EXPECT_EQ(logger::AttrText(json::value(json::parse(R"({"a":[1,true]})"))), R"({"a":[1,true]})");
  EXPECT_EQ(logger::AttrText(Error("boom").Wrap("step")), "step: boom");
  // Checks that a map of errors keeps its own alternative in the value variant. The index counts
  // from zero, so adding a type ahead of it would shift this number.
  EXPECT_EQ(logger::Attr("e", std::map<std::string, Error>{{"a", Error("x")}, {"b", Error("y")}})
                .value.index(),
            6u);
  // Field errors print as "field: message" pairs joined by "; ", in key order.
  EXPECT_EQ(logger::AttrText(logger::FieldErrorsValue({{"a", Error("x")}, {"b", Error("y")}})),
            "a: x; b: y");
}

}  // namespace
}  // namespace kd::core::logs
