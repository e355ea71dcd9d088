// Router: a tree of route groups and routes, each with middlewares that can be bound and unbound
// by id, turned once into the request dispatcher of the server.
//
// A route's pattern is its method, a space, and the prefixes of its groups from the root down
// followed by its own path. Its middlewares are those of its groups (root first) and its own,
// minus the ids unbound on the way, run by priority (lower first, bind order among equals); a
// middleware bound lower in the tree with the id of one above takes its place for that route.
// Every request a route does not answer reaches the method-less "/" route, which answers the
// JSON 404 unless the application declared its own.
//
// Thread safety: the tree is built on one thread; the dispatcher that BuildMux returns is
// immutable and serves requests from any thread.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/errors/error.h"
#include "tools/hook/hook.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/router/api_error.h"
#include "tools/router/event.h"
#include "tools/router/mux.h"
#include "tools/router/rereadable_body.h"
#include "tools/router/response_writer.h"
#include "tools/strings/strings.h"

namespace kd::router {

// The request dispatcher the server calls for each request.
using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

template <class T>
using ActionFunc = std::function<Result<>(T&)>;

template <class T>
class RouterGroup;

// The id set a group or route excludes; bound ids leave it again.
class ExcludedIds {
 public:
  void Add(const std::string& id) { ids_.insert(id); }
  void Remove(const std::string& id) { ids_.erase(id); }
  bool Has(const std::string& id) const { return !id.empty() && ids_.contains(id); }

 private:
  std::set<std::string, std::less<>> ids_;
};

// The middlewares bound on a group or route and the ids excluded there.
template <class T, class Self>
class MiddlewareList {
 public:
  std::vector<hook::Handler<T>> Middlewares;
  ExcludedIds Excluded;

  // Appends the middlewares; binding an id takes it out of the excluded set again.
  template <class... Handlers>
  Self& Bind(Handlers&&... handlers) {
    (BindOne(std::forward<Handlers>(handlers)), ...);
    return static_cast<Self&>(*this);
  }

  // Appends anonymous middlewares (no id, priority 0).
  template <class... Funcs>
  Self& BindFunc(Funcs&&... funcs) {
    (Middlewares.push_back(hook::Handler<T>{std::forward<Funcs>(funcs), "", 0}), ...);
    return static_cast<Self&>(*this);
  }

  template <class... Ids>
  Self& Unbind(const Ids&... ids) {
    (static_cast<Self&>(*this).UnbindOne(std::string_view(ids)), ...);
    return static_cast<Self&>(*this);
  }

 protected:
  // Removes the id's middlewares from this list and excludes the id here.
  void RemoveAndExclude(std::string_view id) {
    std::erase_if(Middlewares, [&](const hook::Handler<T>& h) { return h.Id == id; });
    Excluded.Add(std::string(id));
  }

 private:
  void BindOne(hook::Handler<T> handler) {
    Excluded.Remove(handler.Id);
    Middlewares.push_back(std::move(handler));
  }
};

template <class T>
class Route : public MiddlewareList<T, Route<T>> {
 public:
  std::string Method;  // upper-case; empty: any method
  std::string Path;
  ActionFunc<T> Action;

  void UnbindOne(std::string_view id) {
    if (!id.empty()) this->RemoveAndExclude(id);
  }
};

template <class T>
class RouterGroup : public MiddlewareList<T, RouterGroup<T>> {
 public:
  using Child = std::variant<std::unique_ptr<RouterGroup<T>>, std::unique_ptr<Route<T>>>;

  std::string Prefix;

  RouterGroup& Group(std::string_view prefix) {
    auto group = std::make_unique<RouterGroup<T>>();
    group->Prefix = std::string(prefix);
    RouterGroup& ref = *group;
    children_.emplace_back(std::move(group));
    return ref;
  }

  Route<T>& AddRoute(std::string_view method, std::string_view path, ActionFunc<T> action) {
    auto route = std::make_unique<Route<T>>();
    route->Method = strings::ToUpperASCII(method);
    route->Path = std::string(path);
    route->Action = std::move(action);
    Route<T>& ref = *route;
    children_.emplace_back(std::move(route));
    return ref;
  }

  Route<T>& Any(std::string_view path, ActionFunc<T> action) {
    return AddRoute("", path, std::move(action));
  }
  Route<T>& GET(std::string_view path, ActionFunc<T> action) {
    return AddRoute("GET", path, std::move(action));
  }
  Route<T>& SEARCH(std::string_view path, ActionFunc<T> action) {
    return AddRoute("SEARCH", path, std::move(action));
  }
  Route<T>& POST(std::string_view path, ActionFunc<T> action) {
    return AddRoute("POST", path, std::move(action));
  }
  Route<T>& DELETE(std::string_view path, ActionFunc<T> action) {
    return AddRoute("DELETE", path, std::move(action));
  }
  Route<T>& PATCH(std::string_view path, ActionFunc<T> action) {
    return AddRoute("PATCH", path, std::move(action));
  }
  Route<T>& PUT(std::string_view path, ActionFunc<T> action) {
    return AddRoute("PUT", path, std::move(action));
  }
  Route<T>& HEAD(std::string_view path, ActionFunc<T> action) {
    return AddRoute("HEAD", path, std::move(action));
  }
  Route<T>& OPTIONS(std::string_view path, ActionFunc<T> action) {
    return AddRoute("OPTIONS", path, std::move(action));
  }

  // Unbinding an id here removes its middlewares from this group and everything below, and
  // excludes it for the routes below, those added to this group later included.
  void UnbindOne(std::string_view id) {
    if (id.empty()) return;
    this->RemoveAndExclude(id);
    for (Child& child : children_) {
      std::visit([&](auto& c) { c->UnbindOne(id); }, child);
    }
  }

  // Whether a route with the method (upper-cased; empty: a method-less route) and full path is
  // declared; a route ending in "/{name...}" also answers for the path ending in "/".
  bool HasRoute(std::string_view method, std::string_view path) const {
    std::string wanted = Pattern(strings::ToUpperASCII(method), path);
    bool found = false;
    Walk({}, [&](const std::vector<const RouterGroup*>&, const RouterGroup&, const Route<T>&,
                 const std::string& pattern) {
      if (pattern == wanted || TrimWildcardEnd(pattern) == TrimWildcardEnd(wanted)) found = true;
    });
    return found;
  }

  const std::vector<Child>& Children() const { return children_; }

 protected:
  static std::string Pattern(const std::string& method, std::string_view path) {
    return method.empty() ? std::string(path) : method + " " + std::string(path);
  }

  // "/a/{rest...}" -> "/a/"; other patterns as they are.
  static std::string TrimWildcardEnd(const std::string& pattern) {
    size_t open = pattern.rfind("/{");
    if (open != std::string::npos && pattern.ends_with("...}") && pattern.size() > open + 6) {
      return pattern.substr(0, open + 1);
    }
    return pattern;
  }

  // Calls visit(ancestors, own group, route, full pattern) for every route, depth first.
  template <class Visit>
  void Walk(std::vector<const RouterGroup*> ancestors, Visit&& visit,
            const std::string& prefix = "") const {
    std::string own_prefix = prefix + Prefix;
    for (const Child& child : children_) {
      if (const auto* group = std::get_if<std::unique_ptr<RouterGroup>>(&child)) {
        ancestors.push_back(this);
        (*group)->Walk(ancestors, visit, own_prefix);
        ancestors.pop_back();
      } else {
        const auto& route = *std::get<std::unique_ptr<Route<T>>>(child);
        visit(ancestors, *this, route, Pattern(route.Method, own_prefix + route.Path));
      }
    }
  }

 private:
  std::vector<Child> children_;
};

template <class T>
class Router : public RouterGroup<T> {
 public:
  // The event for a request, and what to run once the request is fully handled (may be empty).
  using EventCleanupFunc = std::function<void()>;
  using EventFactoryFunc = std::function<std::pair<std::unique_ptr<T>, EventCleanupFunc>(
      http::ResponseWriter&, http::Request&)>;

  explicit Router(EventFactoryFunc factory) : factory_(std::move(factory)) {}

  // The request dispatcher of the routes declared so far (later changes are not seen by it).
  Result<Handler> BuildMux() {
    if (!this->HasRoute("", "/")) {
      this->Any("/", [](T&) -> Result<> { return Fail(NewNotFoundError()); });
    }
    auto table = std::make_shared<Table>();
    Result<> failed;
    this->Walk({},
               [&](const std::vector<const RouterGroup<T>*>& ancestors, const RouterGroup<T>& group,
                   const Route<T>& route, const std::string& pattern) {
                 if (!failed) return;
                 auto compiled = std::make_unique<Compiled>();
                 compiled->action = route.Action;
                 for (const RouterGroup<T>* ancestor : ancestors) {
                   for (const auto& h : ancestor->Middlewares) {
                     if (ancestor->Excluded.Has(h.Id) || group.Excluded.Has(h.Id) ||
                         route.Excluded.Has(h.Id)) {
                       continue;
                     }
                     compiled->hook.Bind(h);
                   }
                 }
                 for (const auto& h : group.Middlewares) {
                   if (group.Excluded.Has(h.Id) || route.Excluded.Has(h.Id)) continue;
                   compiled->hook.Bind(h);
                 }
                 for (const auto& h : route.Middlewares) {
                   if (route.Excluded.Has(h.Id)) continue;
                   compiled->hook.Bind(h);
                 }
                 if (auto r = table->mux.Handle(pattern, table->routes.size()); !r) {
                   failed = r;
                   return;
                 }
                 table->routes.push_back(std::move(compiled));
               });
    if (!failed) return Fail(failed.error());
    return Handler([table, factory = factory_](http::ResponseWriter& w, http::Request& r) {
      Dispatch(*table, factory, w, r);
    });
  }

 private:
  struct Compiled {
    hook::Hook<T> hook;
    ActionFunc<T> action;
  };
  struct Table {
    Mux mux;
    std::vector<std::unique_ptr<Compiled>> routes;
  };

  static void Dispatch(const Table& table, const EventFactoryFunc& factory, http::ResponseWriter& w,
                       http::Request& r) {
    Mux::Match match = table.mux.Find(r);
    if (match.kind == Mux::Match::kRedirect) {
      w.Header().Set("Location", http::SanitizeHeaderValue(match.location));
      w.WriteHeader(301);
      return;
    }
    if (match.kind == Mux::Match::kNone) {  // only when "/" has a method-specific route
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    ResponseWriter recorder(w);
    if (r.body) r.body = std::make_unique<RereadableBody>(std::move(r.body));
    auto [event, cleanup] = factory(recorder, r);
    event->Response = &recorder;
    event->Request = &r;
    Compiled& route = *table.routes[match.route_id];
    Result<> result = route.hook.Trigger(*event, route.action);
    if (!result) ErrorHandler(recorder, r, result.error());
    event.reset();
    if (cleanup) cleanup();
  }

  EventFactoryFunc factory_;
};

}  // namespace kd::router
