// The OAuth2 redirect relay and the Apple client secret.
//
// GET and POST /api/oauth2-redirect: the provider sends the browser here with the code; the
// browser's client waits on its realtime connection, whose client id it used as the OAuth2
// state, and gets the code as an "@oauth2" message. The browser is then sent on to a page of the
// dashboard that says how it went.
//
// POST /api/settings/apple/generate-client-secret: the signed token that the Apple provider
// takes as its client secret.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

Result<> OAuth2Redirect(core::RequestEvent& e);
Result<> SettingsAppleClientSecret(core::RequestEvent& e);

}  // namespace kd::apis
