#include "core/settings/settings_hooks.h"

#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/settings/settings.h"

namespace kd::core {
namespace {

// First in, last out: the reload runs once every other handler is done with the row.
constexpr int kParamsPriority = -999;
// Innermost of the update handlers: only the save itself runs after it.
constexpr int kRenamePriority = 99;

Result<> ReloadAfterSave(ModelEvent& e) {
  Result<> chain = e.Next();
  if (e.model->PK() != kSettingsParamId) return chain;

  std::vector<Error> errors;
  if (!chain) errors.push_back(chain.error());
  // The row exists now, whatever the reload below does: later saves must update it.
  if (auto current = e.app.Settings(); current->IsNew()) {
    auto stored = current->Clone();
    stored->MarkAsNotNew();
    e.app.SetSettings(std::move(stored));
  }
  if (auto reloaded = ReloadSettings(e.app); !reloaded) errors.push_back(reloaded.error());
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)));
}

Result<> ForbidDelete(ModelEvent& e) {
  // The deleted row is the one the model was last saved as.
  if (e.model->LastSavedPK() == kSettingsParamId) {
    return Fail("the app params settings cannot be deleted");
  }
  return e.Next();
}

// Renames the rules labelled "<old_name>:<action>"; returns whether one changed.
bool RenameRuleLabels(RateLimitsConfig& limits, const std::string& old_name,
                      const std::string& new_name) {
  const std::string old_prefix = old_name + ":";
  bool changed = false;
  for (auto& rule : limits.Rules) {
    if (!rule.Label.starts_with(old_prefix)) continue;
    rule.Label.replace(0, old_prefix.size(), new_name + ":");
    changed = true;
  }
  return changed;
}

Result<> RenameRateLimitRules(CollectionEvent& e) {
  // The handlers down the chain may replace the event's app with a transaction that has ended
  // by the time they return.
  const App app = e.app;
  auto old = app.FindCachedCollectionByNameOrId(e.collection->Id);
  if (!old) return Wrap(old.error(), "failed to retrieve old cached collection");
  const std::string old_name = (*old)->Name;

  if (auto r = e.Next(); !r) return r;

  const std::string& new_name = e.collection->Name;
  if (old_name == new_name) return {};
  auto settings = app.Settings()->Clone();
  if (!RenameRuleLabels(settings->RateLimits, old_name, new_name)) return {};
  return SaveSettings(app, *settings);
}

}  // namespace

void RegisterSettingsHooks(const App& app) {
  app.OnModelAfterCreateSuccess({kParamsTable})
      .Bind({ReloadAfterSave, kSettingsSystemHookId, kParamsPriority});
  app.OnModelAfterUpdateSuccess({kParamsTable})
      .Bind({ReloadAfterSave, kSettingsSystemHookId, kParamsPriority});
  app.OnModelDelete({kParamsTable}).Bind({ForbidDelete, kSettingsSystemHookId, kParamsPriority});
  app.OnCollectionUpdate().Bind({RenameRateLimitRules, kSettingsSystemHookId, kRenamePriority});
}

}  // namespace kd::core
