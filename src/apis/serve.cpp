#include "apis/serve.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/events.h"

namespace kd::apis {

const Error& ErrServerClosed() {
  static const Error error = Error::Sentinel("http: Server closed");
  return error;
}

Result<> Serve(const core::App& app, const ServeConfig& config) {
  (void)config;  // the listeners come with the HTTP server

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
    std::unique_lock lock(shutdown->mu);
    shutdown->cv.wait(lock, [&] { return shutdown->done; });
  }
  app.OnTerminate().Unbind(handler_id);
  return Fail(ErrServerClosed());
}

}  // namespace kd::apis
