#include "apis/serve.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app/events.h"

namespace kd::apis {

const Error& ErrServerClosed() {
  static const Error error = Error::Sentinel("http: Server closed");
  return error;
}

Result<> Serve(const core::App& app, const ServeConfig& config) {
  (void)config;  // the listeners come with the HTTP server

  // The serve hook starts what runs beside the server (the scheduler among it); the server's own
  // start will be its last step.
  core::ServeEvent serve_event{{}, app, nullptr, nullptr, nullptr, nullptr};
  if (auto r = app.OnServe().Trigger(serve_event, [](core::ServeEvent& e) { return e.Next(); });
      !r) {
    return r;
  }

  // Shut down when the application terminates.
  struct Shutdown {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto shutdown = std::make_shared<Shutdown>();
  std::string handler_id = app.OnTerminate().Bind({[shutdown](core::TerminateEvent& e) -> Result<> {
                                                     {
                                                       std::lock_guard lock(shutdown->mu);
                                                       shutdown->done = true;
                                                     }
                                                     shutdown->cv.notify_all();
                                                     return e.Next();
                                                   },
                                                   "", 0});
  {
    // A terminate chain that began before the handler was bound never reaches it; the reset at
    // its end still shows, so look at the application now and then too.
    std::unique_lock lock(shutdown->mu);
    while (!shutdown->cv.wait_for(lock, std::chrono::milliseconds(250),
                                  [&] { return shutdown->done; })) {
      if (!app.IsBootstrapped()) break;
    }
  }
  app.OnTerminate().Unbind(handler_id);
  return Fail(ErrServerClosed());
}

}  // namespace kd::apis
