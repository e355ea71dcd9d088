// The bridge from the model hooks to the hooks of one kind of model (collections, records): for a
// model of that kind, the kind's hook runs and its last step continues the model chain, so
// handlers bound to either see every save, validation and delete.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/app/app.h"
#include "core/app/events.h"

namespace kd::core {

// The kind's hooks, one per model hook.
template <class Ev, class ErrEv>
struct BridgedHooks {
  using Plain = hook::TaggedHook<Ev> (App::*)(std::vector<std::string>) const;
  using Failed = hook::TaggedHook<ErrEv> (App::*)(std::vector<std::string>) const;
  Plain validate, create, create_execute, after_create;
  Failed after_create_error;
  Plain update, update_execute, after_update;
  Failed after_update_error;
  Plain remove, remove_execute, after_remove;
  Failed after_remove_error;
};

namespace bridge_detail {

// Binds one model hook. `target_of` finds the kind's model in a model event (null: another kind);
// `back` copies what the kind's handlers may change back into the model event.
template <class ModelEv, class KindEv, class TargetOf, class Back>
void Bind(hook::TaggedHook<ModelEv> model_hook,
          hook::TaggedHook<KindEv> (App::*kind_hook)(std::vector<std::string>) const,
          TargetOf target_of, Back back, const char* id, int priority) {
  model_hook.Bind({[kind_hook, target_of, back](ModelEv& e) -> Result<> {
                     auto target = target_of(e.model);
                     if (!target) return e.Next();
                     KindEv ke = [&] {
                       if constexpr (std::is_same_v<ModelEv, ModelErrorEvent>) {
                         return KindEv{{{}, e.app, std::move(target), e.context, e.type}, e.error};
                       } else {
                         return KindEv{{}, e.app, std::move(target), e.context, e.type};
                       }
                     }();
                     auto copy_back = [&back](KindEv& from, ModelEv& to) {
                       to.app = from.app;
                       to.context = from.context;
                       to.type = from.type;
                       if constexpr (requires { to.error; }) to.error = from.error;
                       back(from, to);
                     };
                     auto r = (e.app.*kind_hook)({}).Trigger(
                         ke, [&e, &copy_back](KindEv& inner) -> Result<> {
                           copy_back(inner, e);
                           return e.Next();
                         });
                     copy_back(ke, e);
                     return r;
                   },
                   id, priority});
}

}  // namespace bridge_detail

template <class Ev, class ErrEv, class TargetOf, class Back>
void BridgeModelHooks(const App& app, const BridgedHooks<Ev, ErrEv>& to, TargetOf target_of,
                      Back back, const char* id, int priority) {
  using bridge_detail::Bind;
  Bind<ModelEvent, Ev>(app.OnModelValidate(), to.validate, target_of, back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelCreate(), to.create, target_of, back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelCreateExecute(), to.create_execute, target_of, back, id,
                       priority);
  Bind<ModelEvent, Ev>(app.OnModelAfterCreateSuccess(), to.after_create, target_of, back, id,
                       priority);
  Bind<ModelErrorEvent, ErrEv>(app.OnModelAfterCreateError(), to.after_create_error, target_of,
                               back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelUpdate(), to.update, target_of, back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelUpdateExecute(), to.update_execute, target_of, back, id,
                       priority);
  Bind<ModelEvent, Ev>(app.OnModelAfterUpdateSuccess(), to.after_update, target_of, back, id,
                       priority);
  Bind<ModelErrorEvent, ErrEv>(app.OnModelAfterUpdateError(), to.after_update_error, target_of,
                               back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelDelete(), to.remove, target_of, back, id, priority);
  Bind<ModelEvent, Ev>(app.OnModelDeleteExecute(), to.remove_execute, target_of, back, id,
                       priority);
  Bind<ModelEvent, Ev>(app.OnModelAfterDeleteSuccess(), to.after_remove, target_of, back, id,
                       priority);
  Bind<ModelErrorEvent, ErrEv>(app.OnModelAfterDeleteError(), to.after_remove_error, target_of,
                               back, id, priority);
}

}  // namespace kd::core
