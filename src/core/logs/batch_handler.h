// BatchHandler: a structured logger that queues its entries in memory and hands them over in
// batches to a write function (the application stores them in "_logs").
//
// Derived handlers (WithAttrs, WithGroup) share the root's queue, options and lock; they only add
// their attributes on the way to the root. At the root each record's attributes become the
// entry's data, a JSON object: groups become nested objects and errors are serialised (validation
// errors keep their fields).
//
// Thread safety: every method may be called from any thread. The write function runs outside the
// handler's lock, so two flushes may run at once; each takes its own, disjoint set of entries.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/logger/logger.h"

namespace kd::core::logs {

inline constexpr int kDefaultBatchSize = 100;

// One queued entry.
struct Log {
  std::chrono::system_clock::time_point Time;
  std::string Message;
  int Level = 0;
  boost::json::object Data;
};

struct BatchOptions {
  // Persists a batch of entries. Required.
  std::function<Result<>(std::vector<Log> logs)> WriteFunc;
  // Called for each new entry before it is queued; false drops it. Optional.
  std::function<bool(Log& log)> BeforeAddFunc;
  // The minimum level of the handled records (SetLevel changes it later).
  int Level = logger::kInfo;
  // The number of queued entries that triggers a write; kDefaultBatchSize when not positive.
  int BatchSize = 0;
};

// An attribute of a record: a value, or a named group of attributes (a nested object once
// stored).
struct RecordAttr {
  std::string key;
  logger::AttrValue value;
  bool is_group = false;
  std::vector<RecordAttr> group;

  static RecordAttr Of(const logger::Attr& attr);
  static RecordAttr Group(std::string name, std::vector<RecordAttr> attrs);
};

struct Record {
  std::chrono::system_clock::time_point time;
  int level = 0;
  std::string message;
  std::vector<RecordAttr> attrs;
};

class BatchHandler final : public logger::Logger,
                           public std::enable_shared_from_this<BatchHandler> {
 public:
  // Fails with "options.WriteFunc must be set" without a write function.
  static Result<std::shared_ptr<BatchHandler>> New(BatchOptions options);

  // Whether records of that level are handled (level >= the minimum level).
  bool Enabled(int level) const;
  int MinLevel() const;
  // Changes the minimum level of this handler and of every handler of the same root.
  void SetLevel(int level);

  // A handler that adds the attributes to each record; this handler when there are none.
  std::shared_ptr<BatchHandler> WithAttrs(const std::vector<logger::Attr>& attrs);
  // A handler that puts each record's attributes (and those bound after it) under the group
  // name; this handler when the name is empty.
  std::shared_ptr<BatchHandler> WithGroup(std::string name);

  // Queues the record as an entry (unless BeforeAddFunc drops it); once BatchSize entries are
  // queued they are written at once, and the write's error is returned.
  Result<> Handle(Record record);
  // Writes every queued entry through WriteFunc (nothing when none is queued).
  Result<> WriteAll();
  // The number of queued entries.
  size_t Pending() const;

  // Handles the record when its level is enabled; a failed write is printed to standard error.
  void Log(int level, std::string_view message, const std::vector<logger::Attr>& attrs) override;

 private:
  // What the root and every derived handler share.
  struct Shared {
    explicit Shared(BatchOptions o) : options(std::move(o)), level(options.Level) {}
    const BatchOptions options;
    std::atomic<int> level;
    mutable std::mutex mu;
    std::vector<logs::Log> pending;  // guarded by mu
  };

  BatchHandler(std::shared_ptr<Shared> shared, std::shared_ptr<BatchHandler> parent,
               std::string group, std::vector<RecordAttr> attrs)
      : shared_(std::move(shared)),
        parent_(std::move(parent)),
        group_(std::move(group)),
        attrs_(std::move(attrs)) {}

  Result<> HandleAtRoot(Record record);

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<BatchHandler> parent_;  // null for the root
  const std::string group_;
  const std::vector<RecordAttr> attrs_;  // bound by WithAttrs
};

// The entry data of a record's attributes: attributes with an empty key and a null value and
// empty groups are left out, groups become nested objects and values are normalised:
// - a map of errors by field name (logger::FieldErrors) becomes an object of serialised errors;
// - an error carrying validation errors becomes {"data": {field: serialised error}, "raw": text};
// - any other error is serialised: its validation error as JSON, else its text;
// - every other value is kept.
boost::json::object RecordData(const std::vector<RecordAttr>& attrs);

}  // namespace kd::core::logs
