// Safeguards of the superusers collection: the last superuser cannot be deleted, superusers are
// always verified, the installer's placeholder account goes away once a real superuser exists,
// and the collection keeps the sign-in methods superusers rely on.
#pragma once

namespace kd::core {

class App;

void RegisterSuperusersHooks(const App& app);

}  // namespace kd::core
