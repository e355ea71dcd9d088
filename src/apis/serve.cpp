/*
 * Runs the application's HTTP or HTTPS server from the migrations to the shutdown. Serve prepares
 * the router, the certificates and the optional redirecting listener, then triggers the serve
 * event, whose last step builds the mux and starts HttpServer. After that it blocks until the
 * terminate handler marks the shared ShutdownState done. That handler is bound before the serve
 * event is triggered, so a stop during startup is noticed as well. HttpServer and CertManager
 * guard their state with mutexes, since handshakes and termination reach them from other threads.
 */
#include "apis/serve.h"

#include <fmt/chrono.h>
#include <fmt/color.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apis/cors.h"
#include "apis/dashboard.h"
#include "apis/installer.h"
#include "apis/middlewares.h"
#include "apis/router.h"
#include "core/app/events.h"
#include "core/fields/field_file.h"
#include "migrations/migrations.h"
#include "tools/acme/manager.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"

namespace kd::core {

// The lock is held from the stopped_ check until server_ is stored. A concurrent Shutdown thus
// either comes first, and this call refuses to start, or comes after and finds the server to stop.
// On a failed bind server_ stays as it was.
Result<std::string> HttpServer::ListenAndStart(http::Handler handler,
                                               std::optional<http::TLSOptions> tls) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(apis::ErrServerClosed());
  auto server = std::make_shared<http::Server>(std::move(handler), Options);
  std::string address = Addr.empty() ? std::string(":http") : Addr;
  // Service names stand for their ports.
  if (address.ends_with(":https")) address = address.substr(0, address.size() - 6) + ":443";
  if (address.ends_with(":http")) address = address.substr(0, address.size() - 5) + ":80";
  if (address.starts_with(':')) address = "0.0.0.0" + address;
  auto bound = tls ? server->ListenTLS(address, std::move(*tls)) : server->Listen(address);
  if (!bound) return bound;
  server->Start();
  server_ = std::move(server);
  return bound;
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    // Set even when no server exists yet, and never reset: an HttpServer cannot be started again
    // after a shutdown.
    stopped_ = true;
    server = server_;
  }
  // Called outside the lock, so waiting out the grace period does not block BaseContext.
  if (server) server->Shutdown(grace);
}

Result<http::TLSCertificatePtr> CertManager::GetCertificate(std::string_view server_name,
                                                            bool acme_tls_alpn) {
  if (!Manager) return Fail("no certificate manager");
  auto cert = acme_tls_alpn ? Manager->TLSALPNCertificate(server_name)
                            : Manager->GetCertificate(server_name);
  if (!cert) return Fail(cert.error());
  // Locked only after the manager has answered, so a handshake waiting for its certificate does
  // not hold up the others here.
  std::lock_guard lock(mu_);
  // Forget certificates nobody else holds any more (renewed ones).
  std::erase_if(converted_, [](const auto& entry) { return entry.second.first.use_count() == 1; });
  // The key is a bare address. The entry also holds a shared_ptr to that object, so the address
  // cannot be reused by another certificate while the entry exists. A new slot has a null second
  // and is filled below; later handshakes get the same converted object.
  auto& slot = converted_[cert->get()];
  if (!slot.second) {
    auto tls = std::make_shared<http::TLSCertificate>();
    tls->chain = (*cert)->chain;
    tls->key = (*cert)->key;
    slot = {*cert, std::move(tls)};
  }
  return slot.second;
}

ContextPtr HttpServer::BaseContext() const {
  std::lock_guard lock(mu_);
  // Before the start there is no server context to give, so a context fetched then is not tied to
  // the later shutdown.
  return server_ ? server_->BaseContext() : Context::Background();
}

}  // namespace kd::core

namespace kd::apis {
namespace {

constexpr char kGracefulShutdownHandlerId[] = "kdGracefulShutdown";
constexpr std::chrono::seconds kShutdownGrace{1};
// On a restart the terminate handler pauses this long between stopping the server and running the
// rest of the chain.
constexpr std::chrono::seconds kRestartHold{3};

// The host names that may get certificates, and the "www." names among them that redirect to the
// bare name.
struct HostLists {
  std::vector<std::string> allowed;
  std::vector<std::string> www_redirects;
};

HostLists CertificateHosts(const ServeConfig& config, const std::string& main_address) {
  HostLists lists;
  lists.allowed = config.CertificateDomains;
  if (lists.allowed.empty()) lists.allowed.push_back(HostOf(main_address));
  // The loop runs over a copy, because push_back on allowed could invalidate its iterators.
  const std::vector<std::string> given = lists.allowed;
  for (const auto& name : given) {
    if (name.starts_with("www.")) continue;
    const std::string www = "www." + name;
    if (std::find(lists.allowed.begin(), lists.allowed.end(), www) == lists.allowed.end()) {
      lists.allowed.push_back(www);
    }
    // Reached also when the www name was listed explicitly: it is not added twice, but it still
    // redirects to the bare name.
    lists.www_redirects.push_back(www);
  }
  return lists;
}

std::string BaseURL(const ServeConfig& config, const std::string& address) {
  std::string shown = address;
  if (shown.empty() || shown.ends_with(":http") || shown.ends_with(":https")) shown = "127.0.0.1";
  if (!config.HttpsAddr.empty()) {
    return "https://" +
           (config.CertificateDomains.empty() ? shown : config.CertificateDomains.front());
  }
  return "http://" + shown;
}

void PrintBanner(const std::string& base_url) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const auto bold_green = fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green);
  const auto cyan = fmt::fg(fmt::terminal_color::cyan);
  fmt::print(bold_green, "{:%Y/%m/%d %H:%M:%S} Server started at {}\n", local,
             fmt::styled(base_url, cyan));
  fmt::print("├─ REST API:  {}\n", fmt::styled(base_url + "/api/", cyan));
  fmt::print("└─ Dashboard: {}\n", fmt::styled(base_url + "/_/", cyan));
  // Stdout is fully buffered when it is not a terminal; without the flush the banner could stay
  // unseen while the server runs.
  std::fflush(stdout);
}

// Serve returns once the shutdown handler is done.
struct ShutdownState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

}  // namespace

// ListenAndStart fails with this sentinel and Serve tests for it, to turn a stop during startup
// into success.
const Error& ErrServerClosed() {
  static const Error error = Error::Sentinel("http: Server closed");
  return error;
}

// A port is cut off only when there is a single colon: "example.com:443" gives "example.com",
// while a bare "::1" is returned whole. An unclosed bracket yields all that follows it.
std::string HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    return std::string(
        address.substr(1, close == std::string_view::npos ? address.npos : close - 1));
  }
  const size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

// Blocks the calling thread while the server runs. Once the terminate handler is bound, every
// return path must unbind it.
Result<> Serve(const core::App& app, ServeConfig config) {
  if (config.AllowedOrigins.empty()) config.AllowedOrigins = {"*"};

  if (auto applied = migrations::RunAllMigrations(app); !applied) return Fail(applied.error());

  auto router = NewRouter(app);
  CORSConfig cors;
  cors.AllowOrigins = config.AllowedOrigins;
  router->Bind(CORS(std::move(cors)));
  BindDashboardRoute(*router);

  // With both addresses set, HTTPS is the main one and HttpAddr goes to the redirector.
  const std::string main_address = config.HttpsAddr.empty() ? config.HttpAddr : config.HttpsAddr;
  const HostLists hosts = CertificateHosts(config, main_address);
  if (!hosts.www_redirects.empty()) router->Bind(WWWRedirect(hosts.www_redirects));

  auto cert_manager = std::make_shared<core::CertManager>();
  cert_manager->AllowedHosts = hosts.allowed;
  if (!config.HttpsAddr.empty()) {
    acme::ManagerOptions options;
    options.cache_dir = (std::filesystem::path(app.DataDir()) / acme::kCacheDirName).string();
    options.host_whitelist = hosts.allowed;
    cert_manager->Manager = std::make_shared<acme::Manager>(std::move(options));
  }
  // With HTTPS, the plain address answers the authority's http-01 challenges and redirects
  // everything else to HTTPS; it is up before the first handshake may need a certificate.
  std::unique_ptr<http::Server> redirector;
  if (!config.HttpsAddr.empty() && !config.HttpAddr.empty() && cert_manager->Manager) {
    redirector = std::make_unique<http::Server>(cert_manager->Manager->HTTPHandler());
    // This server is used directly, without HttpServer, so the address needs the same expansion
    // here.
    std::string address = config.HttpAddr;
    if (address.ends_with(":http")) address = address.substr(0, address.size() - 5) + ":80";
    if (address.starts_with(':')) address = "0.0.0.0" + address;
    if (auto listened = redirector->Listen(address); !listened) {
      return Fail(listened.error());
    }
    redirector->Start();
  }

  // Before any request: files a stopped process stored for records it never committed.
  if (auto swept = core::DeleteOrphanFiles(app, std::chrono::seconds(0)); !swept) {
    // A failed sweep is only logged; it does not keep the server from starting.
    app.Logger().Warn("Failed to delete orphan files", {{"error", swept.error().Message()}});
  } else if (*swept > 0) {
    app.Logger().Info("Deleted orphan files", {{"count", *swept}});
  }

  auto server = std::make_shared<core::HttpServer>();
  server->Addr = main_address;

  // Serve handlers may add routes, change the server's Addr or Options, or clear installer_func;
  // the final step reads all of these from the event.
  core::ServeEvent serve_event{{}, app, router, server, cert_manager, DefaultInstallerFunc};

  // Shared, because the terminate handler may still be running when Serve leaves through the
  // IsBootstrapped check.
  auto shutdown = std::make_shared<ShutdownState>();
  app.OnTerminate().Bind({[server, shutdown](core::TerminateEvent& e) -> Result<> {
                            server->Shutdown(kShutdownGrace);
                            if (e.is_restart) std::this_thread::sleep_for(kRestartHold);
                            // The rest of the terminate chain runs before done is set, so Serve
                            // normally returns only after those handlers have finished.
                            auto r = e.Next();
                            {
                              std::lock_guard lock(shutdown->mu);
                              shutdown->done = true;
                            }
                            shutdown->cv.notify_all();
                            return r;
                          },
                          kGracefulShutdownHandlerId, -9999});

  // Tells a completed chain from one in which a handler returned success without calling Next.
  bool finalized = false;
  std::string bound_address;
  std::string base_url;
  auto served = app.OnServe().Trigger(serve_event, [&](core::ServeEvent& e) -> Result<> {
    finalized = true;
    // Built only now, after the serve handlers have added their routes.
    auto mux = e.router->BuildMux();
    if (!mux) return Fail(mux.error());
    std::optional<http::TLSOptions> tls;
    if (!config.HttpsAddr.empty()) {
      tls.emplace();
      tls->get_certificate = [cert_manager](std::string_view name, bool acme_tls_alpn) {
        return cert_manager->GetCertificate(name, acme_tls_alpn);
      };
    }
    auto bound = e.server->ListenAndStart(std::move(*mux), std::move(tls));
    if (!bound) return Fail(bound.error());
    bound_address = *bound;
    // A port chosen by the system (":0") is shown as bound.
    base_url = BaseURL(config, e.server->Addr.ends_with(":0") ? *bound : e.server->Addr);
    if (e.installer_func) {
      // Runs in the background once the listener is up, and captures copies, since Serve may
      // return before the installer ends.
      routine::FireAndForget([installer = e.installer_func, app = e.app, base_url] {
        if (auto r = RunInstaller(app, base_url, installer); !r) {
          app.Logger().Error("Failed to initialize installer", {{"error", r.error().Message()}});
        }
      });
    }
    return {};
  });
  if (!served) {
    // A serve handler can fail after its Next call has already started the listener, so the server
    // must be stopped here too.
    server->Shutdown(std::chrono::milliseconds(0));
    app.OnTerminate().Unbind(kGracefulShutdownHandlerId);
    // Terminated while starting: an orderly stop.
    if (served.error().Is(ErrServerClosed())) return {};
    return served;
  }
  if (!finalized) {
    app.OnTerminate().Unbind(kGracefulShutdownHandlerId);
    return Fail(
        "The OnServe finalizer wasn't invoked. Did you forget to call the ServeEvent.Next() "
        "method?");
  }

  if (config.ShowStartBanner) PrintBanner(base_url);

  {
    // A terminate chain that began before the handler was bound never reaches it; the reset at
    // its end still shows, so look at the application now and then too.
    std::unique_lock lock(shutdown->mu);
    while (!shutdown->cv.wait_for(lock, std::chrono::milliseconds(250),
                                  [&] { return shutdown->done; })) {
      if (!app.IsBootstrapped()) break;
    }
  }
  // Needed when the loop ended without the terminate handler having run. The redirector is stopped
  // only here, as that handler does not know of it.
  server->Shutdown(std::chrono::milliseconds(0));
  if (redirector) redirector->Shutdown(std::chrono::milliseconds(0));
  app.OnTerminate().Unbind(kGracefulShutdownHandlerId);
  return {};
}

}  // namespace kd::apis
