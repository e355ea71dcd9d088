/*
 * Gathers log entries in memory and hands them to a write function in batches. Log builds a
 * record, and Handle passes it from a derived handler up through its parents, each adding its
 * bound attributes or wrapping the attributes so far in its group, until the root turns it into an
 * entry. Handlers made by WithAttrs and WithGroup share the root's options, level and pending
 * list, the list being guarded by mu. A batch goes out when the list reaches BatchSize or when
 * WriteAll is called.
 */
#include "core/logs/batch_handler.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "tools/validation/validation.h"

namespace kd::core::logs {
namespace json = boost::json;

namespace {

// An error as it is stored: as JSON when it carries structured data, otherwise its text.
json::value SerializeError(const Error& error) {
  if (const auto* by_field = error.As<logger::FieldErrors>()) {
    json::object out;
    // Recurses into SerializeError, not NormalizeError, so validation errors nested under a field
    // are stored without the "data" and "raw" wrapper.
    for (const auto& [name, e] : by_field->errors) out[name] = SerializeError(e);
    return out;
  }
  if (const auto* errors = error.As<validation::Errors>()) return errors->ToJSON();
  if (const auto* field = validation::AsFieldError(error)) return field->ToJSON();
  return json::string(error.Message());
}

json::value NormalizeError(const Error& error) {
  if (error.As<logger::FieldErrors>() == nullptr) {
    if (const auto* errors = error.As<validation::Errors>()) {
      // The fields for display, and the text so that the error's own words are not lost.
      json::object out;
      out["data"] = errors->ToJSON();
      out["raw"] = error.Message();
      return out;
    }
  }
  return SerializeError(error);
}

json::value NormalizeValue(const logger::AttrValue& value) {
  return std::visit(
      [](const auto& v) -> json::value {
        using D = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<D, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<D, Error>) {
          return NormalizeError(v);
        } else if constexpr (std::is_same_v<D, std::string>) {
          return json::string(v);
        } else {
          return json::value(v);
        }
      },
      value);
}

}  // namespace

RecordAttr RecordAttr::Of(const logger::Attr& attr) { return {attr.key, attr.value, false, {}}; }

RecordAttr RecordAttr::Group(std::string name, std::vector<RecordAttr> attrs) {
  return {std::move(name), nullptr, true, std::move(attrs)};
}

json::object RecordData(const std::vector<RecordAttr>& attrs) {
  json::object data;
  for (const RecordAttr& attr : attrs) {
    if (attr.is_group) {
      // Only a group with no attributes at all is dropped; one whose attributes are all skipped
      // below is still stored as {}.
      if (attr.group.empty()) continue;
      data[attr.key] = RecordData(attr.group);
      continue;
    }
    // An attribute with neither key nor value is skipped; an empty key with a value is kept under
    // "".
    if (attr.key.empty() && std::holds_alternative<std::nullptr_t>(attr.value)) continue;
    // Assignment lets the last of several equal keys win: a=1 then a=2 stores 2.
    data[attr.key] = NormalizeValue(attr.value);
  }
  return data;
}

Result<std::shared_ptr<BatchHandler>> BatchHandler::New(BatchOptions options) {
  if (!options.WriteFunc) return Fail("options.WriteFunc must be set");
  // Must end up positive: HandleAtRoot casts it to size_t, where -1 would be a huge number and no
  // batch would ever count as full.
  if (options.BatchSize <= 0) options.BatchSize = kDefaultBatchSize;
  auto shared = std::make_shared<Shared>(std::move(options));
  return std::shared_ptr<BatchHandler>(new BatchHandler(std::move(shared), nullptr, {}, {}));
}

bool BatchHandler::Enabled(int level) const { return level >= MinLevel(); }

int BatchHandler::MinLevel() const { return shared_->level.load(std::memory_order_relaxed); }

void BatchHandler::SetLevel(int level) { shared_->level.store(level, std::memory_order_relaxed); }

std::shared_ptr<BatchHandler> BatchHandler::WithAttrs(const std::vector<logger::Attr>& attrs) {
  // shared_from_this needs a handler already owned by a shared_ptr, as those from New and the With
  // methods are.
  if (attrs.empty()) return shared_from_this();
  std::vector<RecordAttr> bound;
  bound.reserve(attrs.size());
  for (const auto& attr : attrs) bound.push_back(RecordAttr::Of(attr));
  return std::shared_ptr<BatchHandler>(
      new BatchHandler(shared_, shared_from_this(), {}, std::move(bound)));
}

std::shared_ptr<BatchHandler> BatchHandler::WithGroup(std::string name) {
  if (name.empty()) return shared_from_this();
  return std::shared_ptr<BatchHandler>(
      new BatchHandler(shared_, shared_from_this(), std::move(name), {}));
}

// Does not check the level; Log does that before calling. For
// root.WithGroup("req").WithAttrs(id=7) and a record with x=1, the last handler makes [id=7, x=1],
// its parent wraps that in "req", and the root stores {"req":{"id":7,"x":1}}.
Result<> BatchHandler::Handle(Record record) {
  if (!parent_) return HandleAtRoot(std::move(record));
  if (!group_.empty()) {
    std::vector<RecordAttr> grouped = attrs_;
    grouped.insert(grouped.end(), std::make_move_iterator(record.attrs.begin()),
                   std::make_move_iterator(record.attrs.end()));
    record.attrs.clear();
    record.attrs.push_back(RecordAttr::Group(group_, std::move(grouped)));
  } else if (!attrs_.empty()) {
    // The bound attributes first, so that the record's own value wins on a repeated key.
    record.attrs.insert(record.attrs.begin(), attrs_.begin(), attrs_.end());
  }
  return parent_->Handle(std::move(record));
}

Result<> BatchHandler::HandleAtRoot(Record record) {
  logs::Log entry{record.time, std::move(record.message), record.level, RecordData(record.attrs)};
  const BatchOptions& options = shared_->options;
  // Runs before the lock is taken; returning false drops the entry, which still counts as success.
  if (options.BeforeAddFunc && !options.BeforeAddFunc(entry)) return {};

  bool full = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->pending.push_back(std::move(entry));
    full = shared_->pending.size() >= static_cast<size_t>(options.BatchSize);
  }
  // Called after the lock is released, because WriteAll takes mu itself.
  if (full) return WriteAll();
  return {};
}

Result<> BatchHandler::WriteAll() {
  std::vector<logs::Log> taken;
  {
    std::lock_guard lock(shared_->mu);
    // The swap keeps the lock short, so other threads can go on logging while WriteFunc runs.
    // Entries are not put back when it fails.
    taken.swap(shared_->pending);
  }
  // Two threads can both see a full list; the one that comes second may find it already emptied.
  if (taken.empty()) return {};
  return shared_->options.WriteFunc(std::move(taken));
}

size_t BatchHandler::Pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending.size();
}

void BatchHandler::Log(int level, std::string_view message,
                       const std::vector<logger::Attr>& attrs) {
  if (!Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(message), {}};
  record.attrs.reserve(attrs.size());
  for (const auto& attr : attrs) record.attrs.push_back(RecordAttr::Of(attr));
  if (auto r = Handle(std::move(record)); !r) {
    // Printed instead of logged, since logging a write failure would feed it back into the same
    // handler.
    logger::PrintStd("Failed to write logs: " + r.error().Message());
  }
}

}  // namespace kd::core::logs
