#include "tools/acme/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/http/headers.h"

namespace kd::acme {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kAccountKeyFile = "account.key";
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// Lower case without a trailing dot; "" when the name could not be a DNS name, which also keeps
// it safe as a file name in the cache.
std::string NormalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' ||
      name.find("..") != std::string_view::npos) {
    return "";
  }
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' ||
              lower == '.' || lower == '_';
    if (!ok) return "";
    out += lower;
  }
  return out;
}

std::string EnvOr(std::string_view value, std::string_view env) {
  if (!value.empty()) return std::string(value);
  const char* set = std::getenv(std::string(env).c_str());
  return set != nullptr ? std::string(set) : "";
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Fail(ErrNotExist());
    return Failf("acme: reading {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the file whole or not at all: a temporary file (0600) beside it, synced, renamed over.
Result<> WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return Failf("acme: creating {}: {}", temp, std::strerror(errno));
  fchmod(fd, 0600);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      unlink(temp.c_str());
      return Failf("acme: writing {}: {}", temp, std::strerror(saved));
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(temp.c_str());
    return Failf("acme: writing {}: {}", temp, std::strerror(errno));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    return Failf("acme: renaming {}: {}", temp, std::strerror(saved));
  }
  return {};
}

// The host of a Host header value without its port ("[::1]:80" -> "[::1]").
std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Runs its action when it goes out of scope.
class Withdraw {
 public:
  explicit Withdraw(std::function<void()> action) : action_(std::move(action)) {}
  ~Withdraw() { action_(); }
  Withdraw(const Withdraw&) = delete;
  Withdraw& operator=(const Withdraw&) = delete;

 private:
  std::function<void()> action_;
};

bool Due(const Certificate& cert, std::chrono::hours renew_before) {
  return std::chrono::system_clock::now() + renew_before >= cert.not_after;
}

bool Expired(const Certificate& cert) { return std::chrono::system_clock::now() >= cert.not_after; }

}  // namespace

const Error& ErrHostNotConfigured() {
  static const Error error = Error::Sentinel("acme/autocert: host not configured in HostWhitelist");
  return error;
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  directory_url_ = EnvOr(options_.directory_url, kDirectoryURLEnv);
  if (directory_url_.empty()) directory_url_ = std::string(kDefaultDirectoryURL);
  ca_file_ = EnvOr(options_.ca_file, kCAFileEnv);
  for (std::string& host : options_.host_whitelist) host = NormalizeName(host);
  std::erase(options_.host_whitelist, "");
}

Manager::~Manager() {
  std::vector<Renewal> renewals;
  {
    std::lock_guard lock(mutex_);
    renewals.swap(renewals_);
  }
  for (Renewal& renewal : renewals) renewal.thread.join();
}

Result<> Manager::HostPolicy(std::string_view name) const {
  std::string normal = NormalizeName(name);
  if (normal.empty() || std::find(options_.host_whitelist.begin(), options_.host_whitelist.end(),
                                  normal) == options_.host_whitelist.end()) {
    return Fail(Error::Wrapped(
        fmt::format("acme/autocert: host {:?} not configured in HostWhitelist", name),
        ErrHostNotConfigured()));
  }
  return {};
}

Result<CertificatePtr> Manager::GetCertificate(std::string_view server_name) {
  if (auto allowed = HostPolicy(server_name); !allowed) return Fail(allowed.error());
  std::string name = NormalizeName(server_name);
  CertificatePtr cert;
  {
    std::lock_guard lock(mutex_);
    if (auto it = certs_.find(name); it != certs_.end()) cert = it->second;
  }
  if (cert && !Expired(*cert)) {
    if (Due(*cert, options_.renew_before)) StartRenewal(name);
    return cert;
  }
  auto fresh = Single(name, [this, &name] { return LoadOrIssue(name); });
  // Started here, not inside the flight: a renewal would otherwise wait for that very flight.
  if (fresh && Due(**fresh, options_.renew_before)) StartRenewal(name);
  return fresh;
}

Result<CertificatePtr> Manager::Single(const std::string& name,
                                       const std::function<Result<CertificatePtr>()>& work) {
  std::unique_lock lock(mutex_);
  if (auto it = flights_.find(name); it != flights_.end()) {
    std::shared_future<Result<CertificatePtr>> running = it->second;
    lock.unlock();
    return running.get();
  }
  std::promise<Result<CertificatePtr>> promise;
  flights_.emplace(name, promise.get_future().share());
  lock.unlock();
  Result<CertificatePtr> result = work();
  lock.lock();
  if (result) certs_[name] = *result;
  flights_.erase(name);
  lock.unlock();
  promise.set_value(result);
  return result;
}

Result<CertificatePtr> Manager::LoadOrIssue(const std::string& name) {
  // Another caller may have finished an issuance between our look and this flight.
  {
    std::lock_guard lock(mutex_);
    if (auto it = certs_.find(name); it != certs_.end() && !Expired(*it->second)) {
      return it->second;
    }
  }
  auto cached = Load(name);
  if (cached && !Expired(**cached)) return cached;
  return Issue(name);
}

Result<CertificatePtr> Manager::Load(const std::string& name) {
  auto text = ReadFile((fs::path(options_.cache_dir) / (name + ".pem")).string());
  if (!text) return Fail(text.error());
  auto cert = LoadCertificate(*text, *text);
  if (!cert) return Fail(cert.error().Wrap(fmt::format("acme: cached certificate of {}", name)));
  std::vector<std::string> names = CertificateDNSNames(cert->Leaf());
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return Failf("acme: cached certificate of {} does not name it", name);
  }
  return std::make_shared<const Certificate>(std::move(*cert));
}

void Manager::StartRenewal(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Threads of finished renewals are reaped here, so a long-running server keeps none.
  std::erase_if(renewals_, [](Renewal& renewal) {
    if (!renewal.done->load()) return false;
    renewal.thread.join();
    return true;
  });
  if (renewing_[name]) return;
  if (auto last = renewed_.find(name);
      last != renewed_.end() && Clock::now() < last->second + options_.renewal_retry) {
    return;
  }
  renewing_[name] = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, name, done] {
    // A failed renewal leaves the old certificate in place; a call after renewal_retry tries
    // again.
    (void)Single(name, [this, &name] { return Issue(name); });
    {
      std::lock_guard finished(mutex_);
      renewing_[name] = false;
      renewed_[name] = Clock::now();
    }
    done->store(true);
  });
  renewals_.push_back(Renewal{std::move(thread), std::move(done)});
}

Result<> Manager::EnsureCacheDir() const {
  std::error_code ec;
  fs::create_directories(options_.cache_dir, ec);
  if (ec) return Failf("acme: creating {}: {}", options_.cache_dir, ec.message());
  if (chmod(options_.cache_dir.c_str(), 0700) != 0) {
    return Failf("acme: chmod {}: {}", options_.cache_dir, std::strerror(errno));
  }
  return {};
}

Result<Client*> Manager::AccountClient() {
  std::lock_guard lock(account_mutex_);
  if (client_ && !client_->AccountURL().empty()) return client_.get();
  if (options_.cache_dir.empty()) return Fail("acme: no cache directory");
  if (auto made = EnsureCacheDir(); !made) return Fail(made.error());
  std::string key_path = (fs::path(options_.cache_dir) / kAccountKeyFile).string();
  PKey key;
  if (auto text = ReadFile(key_path)) {
    auto loaded = PrivateKeyFromPEM(*text);
    if (!loaded) return Fail(loaded.error().Wrap("acme: the cached account key"));
    key = std::move(*loaded);
  } else if (text.error().Is(ErrNotExist())) {
    auto generated = GenerateP256Key();
    if (!generated) return Fail(generated.error());
    auto pem = PrivateKeyToPEM(*generated);
    if (!pem) return Fail(pem.error());
    if (auto written = WriteFileAtomic(key_path, *pem); !written) return Fail(written.error());
    key = std::move(*generated);
  } else {
    return Fail(text.error());
  }
  if (!client_) {
    ClientOptions client_options = options_.client;
    client_options.directory_url = directory_url_;
    client_options.extra_ca_file = ca_file_;
    client_ = std::make_unique<Client>(std::move(client_options), std::move(key));
  }
  std::vector<std::string> contacts;
  if (!options_.email.empty()) contacts.push_back("mailto:" + options_.email);
  auto account = client_->Register(contacts, /*agree_to_terms=*/true);
  if (!account) return Fail(account.error());
  return client_.get();
}

Result<CertificatePtr> Manager::Issue(const std::string& name) {
  Clock::time_point deadline = Clock::now() + options_.obtain_timeout;
  std::vector<Error> errors;
  // A failed authorization cannot be retried: each challenge type gets an order of its own.
  for (const std::string& type : options_.challenge_types) {
    auto cert = IssueWith(name, type, deadline);
    if (cert) return cert;
    errors.push_back(cert.error().Wrap(type));
    if (Clock::now() >= deadline) break;
  }
  if (errors.empty()) return Fail("acme: no challenge types configured");
  return Fail(Error::Join(std::move(errors)).Wrap(fmt::format("acme: obtaining {}", name)));
}

Result<CertificatePtr> Manager::IssueWith(const std::string& name, const std::string& type,
                                          Clock::time_point deadline) {
  auto client = AccountClient();
  if (!client) return Fail(client.error());
  auto order = (*client)->NewOrder({name});
  if (!order) return Fail(order.error());
  for (const std::string& authz_url : order->authorizations) {
    auto authz = (*client)->GetAuthorization(authz_url);
    if (!authz) return Fail(authz.error());
    if (authz->status == "valid") continue;
    auto challenge = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                                  [&type](const Challenge& c) { return c.type == type; });
    if (challenge == authz->challenges.end()) {
      return Failf("acme: {} not offered for {}", type, authz->identifier);
    }
    auto key_auth = (*client)->KeyAuthorizationFor(challenge->token);
    if (!key_auth) return Fail(key_auth.error());
    // Provisioned only while the authority may look; withdrawn on every way out.
    std::string token = challenge->token;
    if (type == "http-01") {
      std::lock_guard lock(mutex_);
      http_tokens_[token] = *key_auth;
    } else if (type == "tls-alpn-01") {
      auto alpn = TLSALPNChallengeCertificate(authz->identifier, *key_auth);
      if (!alpn) return Fail(alpn.error());
      std::lock_guard lock(mutex_);
      alpn_certs_[authz->identifier] = std::make_shared<const Certificate>(std::move(*alpn));
    } else {
      return Failf("acme: unsupported challenge type {}", type);
    }
    Withdraw withdraw([this, &token, identifier = authz->identifier] {
      std::lock_guard lock(mutex_);
      http_tokens_.erase(token);
      alpn_certs_.erase(identifier);
    });
    if (auto accepted = (*client)->Accept(*challenge); !accepted) return Fail(accepted.error());
    auto done = (*client)->WaitAuthorization(authz_url, deadline);
    if (!done) return Fail(done.error());
  }
  auto ready = (*client)->WaitOrder(order->url, deadline);
  if (!ready) return Fail(ready.error());
  auto key = GenerateP256Key();
  if (!key) return Fail(key.error());
  auto csr = CreateCSR(*key, {name});
  if (!csr) return Fail(csr.error());
  auto finalized = (*client)->Finalize(*ready, *csr);
  if (!finalized) return Fail(finalized.error());
  if (finalized->status != "valid") {
    finalized = (*client)->WaitOrder(order->url, deadline);
    if (!finalized) return Fail(finalized.error());
  }
  if (finalized->certificate.empty()) return Fail("acme: the valid order has no certificate URL");
  auto chain = (*client)->FetchCertificate(finalized->certificate);
  if (!chain) return Fail(chain.error());
  auto key_pem = PrivateKeyToPEM(*key);
  if (!key_pem) return Fail(key_pem.error());
  auto cert = LoadCertificate(*chain, *key_pem);
  if (!cert) return Fail(cert.error());
  std::vector<std::string> names = CertificateDNSNames(cert->Leaf());
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return Failf("acme: the issued certificate does not name {}", name);
  }
  if (auto made = EnsureCacheDir(); !made) return Fail(made.error());
  auto written = WriteFileAtomic((fs::path(options_.cache_dir) / (name + ".pem")).string(),
                                 cert->key_pem + cert->chain_pem);
  if (!written) return Fail(written.error());
  return std::make_shared<const Certificate>(std::move(*cert));
}

http::Handler Manager::HTTPHandler(http::Handler fallback) {
  return [this, fallback = std::move(fallback)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with(kChallengePath)) {
      std::string_view token = std::string_view(r.path).substr(kChallengePath.size());
      std::string key_auth;
      {
        std::lock_guard lock(mutex_);
        if (auto it = http_tokens_.find(token); it != http_tokens_.end()) key_auth = it->second;
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      if (key_auth.empty()) {
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
        return;
      }
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)w.Write(key_auth);
      return;
    }
    if (fallback) {
      fallback(w, r);
      return;
    }
    std::string_view host = HostWithoutPort(r.Host());
    if ((r.method != "GET" && r.method != "HEAD") || host.empty()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      (void)w.Write("Use HTTPS\n");
      return;
    }
    w.Header().Set("Location",
                   http::SanitizeHeaderValue(fmt::format("https://{}{}", host, r.target)));
    w.WriteHeader(302);
  };
}

Result<CertificatePtr> Manager::TLSALPNCertificate(std::string_view server_name) {
  std::string name = NormalizeName(server_name);
  std::lock_guard lock(mutex_);
  if (auto it = alpn_certs_.find(name); it != alpn_certs_.end()) return it->second;
  return Failf("acme: no tls-alpn-01 challenge pending for {:?}", server_name);
}

}  // namespace kd::acme
