// The settings routes of the administration API. Answers never carry the secrets (SMTP
// password, S3 secrets): they leave the settings' client form out, and a body without them keeps
// the stored ones.
#include <boost/json/serialize.hpp>

#include "apis/admin.h"
#include "apis/record_helpers.h"
#include "core/settings/settings.h"

namespace kd::apis {

Result<> SettingsList(core::RequestEvent& e) {
  const auto current = e.app.Settings();
  if (!current) return Fail(e.InternalServerError(""));
  core::SettingsListRequestEvent event(e.app);
  event.ShareRequestOf(e);
  // Handlers of the event get a copy, so what they change alters the answer and not the live
  // settings.
  event.settings = current->Clone();
  return e.app.OnSettingsListRequest().Trigger(
      event, [](core::SettingsListRequestEvent& ev) -> Result<> {
        return ev.JSONText(200, ev.settings->ToJSON());
      });
}

// The body is merged into a clone, so the application's settings stay untouched until
// SaveSettings; a failed read, merge or hook leaves them as they were.
Result<> SettingsUpdate(core::RequestEvent& e) {
  const auto current = e.app.Settings();
  if (!current) return Fail(e.BadRequestError(""));
  core::SettingsUpdateRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.old_settings = current->Clone();
  // A second clone, so that merging the body leaves old_settings as the state to compare with.
  event.new_settings = current->Clone();

  boost::json::object body;
  auto read = e.BindBody(body);
  // Serialised back to JSON because MergeJSON takes text; whatever format BindBody read, the merge
  // sees the same form.
  if (read) read = event.new_settings->MergeJSON(boost::json::serialize(body));
  if (!read) {
    return Fail(FirstApiError(
        {read.error(),
         e.BadRequestError("An error occurred while loading the submitted data.", read.error())}));
  }
  return e.app.OnSettingsUpdateRequest().Trigger(
      event, [](core::SettingsUpdateRequestEvent& ev) -> Result<> {
        if (auto r = core::SaveSettings(ev.app, *ev.new_settings); !r) {
          return Fail(ev.BadRequestError("An error occurred while saving the new settings.",
                                         r.error()));
        }
        // Read again after saving, so the answer shows what the application now holds.
        const auto saved = ev.app.Settings();
        if (!saved) return Fail(ev.InternalServerError("Failed to clone app settings."));
        return ev.JSONText(200, saved->Clone()->ToJSON());
      });
}

}  // namespace kd::apis
