// Hook: an ordered list of handlers for one kind of event, and TaggedHook: a view on a hook whose
// handlers only run for events that carry one of its tags.
//
// Thread safety: Bind, Unbind and UnbindAll take the hook's lock exclusively; Length and the copy
// step of Trigger take it shared. Handlers run on the caller's thread outside the lock, so they may
// bind and unbind freely, and one hook may be triggered concurrently with different event objects
// (never the same event object twice at once: the chain lives in the event).
#pragma once

#include <algorithm>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/errors/error.h"
#include "tools/hook/event.h"

namespace kd::hook {

// A random id of 20 letters and digits (not secret: only unique within one hook).
std::string GenerateHandlerId();

template <class T>
struct Handler {
  std::function<Result<>(T&)> Func;
  std::string Id;        // unique within one hook; generated when empty at bind time
  int Priority = 0;      // lower runs earlier
};

template <class T>
class Hook {
  static_assert(std::is_base_of_v<Event, T>, "hook events derive from hook::Event");

 public:
  using Func = std::function<Result<>(T&)>;

  Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Adds the handler, or replaces the one with the same id in its place. Returns the id.
  std::string Bind(Handler<T> handler) {
    std::unique_lock lock(mu_);
    if (handler.Id.empty()) {
      do {
        handler.Id = GenerateHandlerId();
      } while (IndexOf(handler.Id) >= 0);
    }
    std::string id = handler.Id;
    if (auto i = IndexOf(id); i >= 0) {
      handlers_[i] = std::move(handler);
    } else {
      handlers_.push_back(std::move(handler));
    }
    std::stable_sort(handlers_.begin(), handlers_.end(),
                     [](const Handler<T>& a, const Handler<T>& b) { return a.Priority < b.Priority; });
    return id;
  }

  std::string BindFunc(Func func) { return Bind(Handler<T>{std::move(func), "", 0}); }

  // Removes the handler of each id (the last one with that id); unknown ids are ignored.
  template <class... Ids>
  void Unbind(const Ids&... ids) {
    std::unique_lock lock(mu_);
    (UnbindLocked(ids), ...);
  }
  void Unbind(const std::vector<std::string>& ids) {
    std::unique_lock lock(mu_);
    for (const auto& id : ids) UnbindLocked(id);
  }

  void UnbindAll() {
    std::unique_lock lock(mu_);
    handlers_.clear();
  }

  int Length() const {
    std::shared_lock lock(mu_);
    return static_cast<int>(handlers_.size());
  }

  // Runs the bound handlers in order and then the one-off functions (the operation's own default
  // action), each reached only when the one before calls event.Next().
  Result<> Trigger(T& event, std::vector<Func> one_offs = {}) {
    auto chain = std::make_shared<std::vector<Func>>();
    {
      std::shared_lock lock(mu_);
      chain->reserve(handlers_.size() + one_offs.size());
      for (const auto& h : handlers_) chain->push_back(h.Func);
    }
    for (auto& f : one_offs) chain->push_back(std::move(f));
    event.next_ = Step(event, std::move(chain), 0);
    return event.Next();
  }

  template <class... OneOffs>
    requires(sizeof...(OneOffs) > 0 && (std::convertible_to<OneOffs, Func> && ...))
  Result<> Trigger(T& event, OneOffs&&... one_offs) {
    std::vector<Func> list;
    (list.emplace_back(std::forward<OneOffs>(one_offs)), ...);
    return Trigger(event, std::move(list));
  }

 private:
  // The step that runs chain[i]: it first links the event to step i+1, so that a Next() inside
  // chain[i] continues the chain.
  static std::function<Result<>()> Step(T& event, std::shared_ptr<std::vector<Func>> chain,
                                        size_t i) {
    if (i >= chain->size()) return nullptr;
    return [&event, chain = std::move(chain), i]() -> Result<> {
      event.next_ = Step(event, chain, i + 1);
      return (*chain)[i](event);
    };
  }

  long IndexOf(const std::string& id) const {
    for (size_t i = 0; i < handlers_.size(); ++i) {
      if (handlers_[i].Id == id) return static_cast<long>(i);
    }
    return -1;
  }

  void UnbindLocked(const std::string& id) {
    for (size_t i = handlers_.size(); i-- > 0;) {
      if (handlers_[i].Id == id) {
        handlers_.erase(handlers_.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  mutable std::shared_mutex mu_;
  std::vector<Handler<T>> handlers_;  // guarded by mu_, sorted by Priority (ties: bind order)
};

// An event that reports its own tags (collection name and id, table name...).
template <class T>
concept Tagged = requires(const T& e) {
  { e.Tags() } -> std::convertible_to<std::vector<std::string>>;
};

template <class T>
class TaggedHook {
 public:
  using Func = typename Hook<T>::Func;

  TaggedHook(Hook<T>& hook, std::vector<std::string> tags)
      : hook_(&hook), tags_(std::move(tags)) {}

  // True when this view has no tags or shares at least one with the given list.
  bool CanTriggerOn(const std::vector<std::string>& tags) const {
    if (tags_.empty()) return true;
    for (const auto& t : tags) {
      if (std::find(tags_.begin(), tags_.end(), t) != tags_.end()) return true;
    }
    return false;
  }

  // Binds a handler that runs only for events with a matching tag; for any other event it just
  // continues the chain.
  std::string Bind(Handler<T> handler) {
    handler.Func = [tags = tags_, func = std::move(handler.Func)](T& e) -> Result<> {
      if (!tags.empty() && !Matches(tags, e.Tags())) return e.Next();
      return func(e);
    };
    return hook_->Bind(std::move(handler));
  }

  std::string BindFunc(Func func) { return Bind(Handler<T>{std::move(func), "", 0}); }

  // The following act on the whole underlying hook.
  template <class... Ids>
  void Unbind(const Ids&... ids) { hook_->Unbind(ids...); }
  void UnbindAll() { hook_->UnbindAll(); }
  int Length() const { return hook_->Length(); }
  template <class... Args>
  Result<> Trigger(T& event, Args&&... args) {
    return hook_->Trigger(event, std::forward<Args>(args)...);
  }

  const std::vector<std::string>& Tags() const { return tags_; }

 private:
  static bool Matches(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
    for (const auto& t : theirs) {
      if (std::find(mine.begin(), mine.end(), t) != mine.end()) return true;
    }
    return false;
  }

  Hook<T>* hook_;
  std::vector<std::string> tags_;
};

}  // namespace kd::hook
