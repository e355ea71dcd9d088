// Hook: an ordered list of handlers for one kind of event, and TaggedHook: a view on a hook whose
// handlers only run for events that carry one of its tags.
//
// Trigger allocates nothing, since every request fires many hooks: the chain lives on its stack,
// and the one-off functions are called through references to the callables passed in. A step may
// trigger another hook with its own event; once that returns, its Next() continues its own chain.
//
// Thread safety: the handlers live in an immutable list that Bind, Unbind and UnbindAll replace
// with a new one (writers take the hook's mutex among themselves); Trigger and Length take no
// lock, they load the current list. A Trigger runs the list it found on entry to its end, so
// handlers may bind and unbind freely, which only affects later Triggers. One hook may be
// triggered concurrently with different event objects, never with the same event object on two
// threads at once (the link to the running chain lives in the event).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/errors/error.h"
#include "tools/hook/event.h"
#include "tools/sync/snapshot.h"

namespace kd::hook {

// A random id of 20 letters and digits (not secret: only unique within one hook).
std::string GenerateHandlerId();

template <class T>
struct Handler {
  std::function<Result<>(T&)> Func;
  std::string Id;    // unique within one hook; generated when empty at bind time
  int Priority = 0;  // lower runs earlier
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
    std::lock_guard lock(write_mu_);
    auto list = Copy();
    if (handler.Id.empty()) {
      do {
        handler.Id = GenerateHandlerId();
      } while (IndexOf(*list, handler.Id) >= 0);
    }
    std::string id = handler.Id;
    if (auto i = IndexOf(*list, id); i >= 0) {
      (*list)[static_cast<size_t>(i)] = std::move(handler);
    } else {
      list->push_back(std::move(handler));
    }
    std::stable_sort(list->begin(), list->end(), [](const Handler<T>& a, const Handler<T>& b) {
      return a.Priority < b.Priority;
    });
    handlers_.Store(std::move(list));
    return id;
  }

  std::string BindFunc(Func func) { return Bind(Handler<T>{std::move(func), "", 0}); }

  // Removes the handler of each id (the last one with that id); unknown ids are ignored.
  template <class... Ids>
  void Unbind(const Ids&... ids) {
    std::lock_guard lock(write_mu_);
    auto list = Copy();
    if ((false | ... | RemoveLast(*list, ids))) handlers_.Store(std::move(list));
  }
  void Unbind(const std::vector<std::string>& ids) {
    std::lock_guard lock(write_mu_);
    auto list = Copy();
    bool removed = false;
    for (const auto& id : ids) removed |= RemoveLast(*list, id);
    if (removed) handlers_.Store(std::move(list));
  }

  void UnbindAll() {
    std::lock_guard lock(write_mu_);
    handlers_.Store(nullptr);
  }

  int Length() const {
    auto list = Current();
    return list ? static_cast<int>(list->size()) : 0;
  }

  // Runs the handlers bound at the time of the call in order and then the one-off functions (the
  // operation's own default action), each reached only when the one before calls event.Next().
  // The one-offs are held by reference, so they must outlive the call (temporaries do).
  template <class... OneOffs>
  requires(std::is_invocable_r_v<Result<>, std::remove_reference_t<OneOffs>&, T&>&&...)
      Result<> Trigger(T& event, OneOffs&&... one_offs) {
    const std::shared_ptr<const List> handlers = Current();
    const std::array<OneOff, sizeof...(OneOffs)> calls{Refer(one_offs)...};
    Running chain(event, handlers.get(), calls);
    return event.Next();
  }

 private:
  using List = std::vector<Handler<T>>;

  // A callable passed to Trigger, called through a pointer to it.
  struct OneOff {
    void* callable;
    Result<> (*call)(void* callable, T& event);
  };

  template <class F>
  static OneOff Refer(F& f) {
    return {const_cast<void*>(static_cast<const void*>(std::addressof(f))),
            [](void* callable, T& event) -> Result<> {
              return std::invoke(*static_cast<F*>(callable), event);
            }};
  }

  class Running final : public detail::Chain {
   public:
    Running(T& event, const List* handlers, std::span<const OneOff> one_offs)
        : Chain(event, (handlers ? handlers->size() : 0) + one_offs.size()),
          handlers_(handlers),
          bound_(handlers ? handlers->size() : 0),
          one_offs_(one_offs) {}

   private:
    Result<> Run(Event& event, size_t i) override {
      // The event is the T this chain was started with.
      auto& e = static_cast<T&>(event);
      if (i < bound_) return (*handlers_)[i].Func(e);
      const OneOff& f = one_offs_[i - bound_];
      return f.call(f.callable, e);
    }

    const List* handlers_;
    size_t bound_;
    std::span<const OneOff> one_offs_;
  };

  std::shared_ptr<const List> Current() const { return handlers_.Load(); }

  // A copy of the current list for a writer to change; write_mu_ must be held.
  std::shared_ptr<List> Copy() const {
    auto current = Current();
    return current ? std::make_shared<List>(*current) : std::make_shared<List>();
  }

  static long IndexOf(const List& list, const std::string& id) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].Id == id) return static_cast<long>(i);
    }
    return -1;
  }

  static bool RemoveLast(List& list, const std::string& id) {
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].Id == id) {
        list.erase(list.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }

  std::mutex write_mu_;
  // Sorted by Priority (ties: bind order); null when empty. Never changed once published.
  sync::Snapshot<List> handlers_;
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

  TaggedHook(Hook<T>& hook, std::vector<std::string> tags) : hook_(&hook), tags_(std::move(tags)) {}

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
  void Unbind(const Ids&... ids) {
    hook_->Unbind(ids...);
  }
  void UnbindAll() { hook_->UnbindAll(); }
  int Length() const { return hook_->Length(); }
  template <class... Args>
  Result<> Trigger(T& event, Args&&... args) {
    return hook_->Trigger(event, std::forward<Args>(args)...);
  }

  const std::vector<std::string>& Tags() const { return tags_; }

 private:
  static bool Matches(const std::vector<std::string>& mine,
                      const std::vector<std::string>& theirs) {
    for (const auto& t : theirs) {
      if (std::find(mine.begin(), mine.end(), t) != mine.end()) return true;
    }
    return false;
  }

  Hook<T>* hook_;
  std::vector<std::string> tags_;
};

}  // namespace kd::hook
