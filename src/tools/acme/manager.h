// Manager: the server's certificates for its configured host names, obtained and renewed from an
// ACME certificate authority on demand and kept in a cache directory.
//
// GetCertificate answers from memory, else from the cache directory, else obtains a certificate
// (one issuance per name at a time: concurrent callers wait for the same one). A certificate with
// less than renew_before left is handed out while a background renewal replaces it; an expired
// one is replaced before answering. Only names of the host allow-list are ever requested.
//
// Challenges are answered by HTTPHandler (http-01, on the plain HTTP listener) and by the TLS
// layer with TLSALPNCertificate (tls-alpn-01, for "acme-tls/1" handshakes); the types are tried in
// the order of ManagerOptions::challenge_types among those the authority offers.
//
// The cache directory (mode 0700) holds the account key ("account.key") and one file per name
// ("<name>.pem": the private key, then the chain, leaf first), each written with mode 0600 to a
// temporary file renamed over the old one, so a reader never sees half a file.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/acme/client.h"
#include "tools/acme/crypto.h"
#include "tools/errors/error.h"
#include "tools/http/server.h"

namespace kd::acme {

// The name of the cache directory under the data directory.
inline constexpr std::string_view kCacheDirName = ".autocert_cache";
// The environment variables that override the directory URL and add a trusted CA file.
inline constexpr std::string_view kDirectoryURLEnv = "KELDRA_ACME_DIRECTORY_URL";
inline constexpr std::string_view kCAFileEnv = "KELDRA_ACME_CA_FILE";

// What a name outside the allow-list fails with (Is() matches every such error).
const Error& ErrHostNotConfigured();

struct ManagerOptions {
  std::string cache_dir;  // required; created (0700) when missing
  // Empty: $KELDRA_ACME_DIRECTORY_URL when set, else kDefaultDirectoryURL.
  std::string directory_url;
  // The only names ever requested (compared without case or a trailing dot).
  std::vector<std::string> host_whitelist;
  std::string email;  // the account's contact, optional
  // PEM certificates trusted besides the system's store for the directory's HTTPS. Empty:
  // $KELDRA_ACME_CA_FILE when set, else none.
  std::string ca_file;
  std::chrono::hours renew_before{24 * 30};
  // The whole issuance of one certificate, polling included.
  std::chrono::seconds obtain_timeout{std::chrono::minutes(5)};
  // The least time between two background renewals of one name, so an unreachable CA (or one
  // that issues certificates already due) is not asked again on every handshake.
  std::chrono::seconds renewal_retry{std::chrono::minutes(10)};
  std::vector<std::string> challenge_types{"http-01", "tls-alpn-01"};  // by preference
  // Timeouts, size cap and polling of the client; its URL and CA file come from the above.
  ClientOptions client;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  // Waits for background renewals still running (each within obtain_timeout).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for the TLS server name: chain and key as PEM texts and OpenSSL objects.
  // The same object is returned while it stays in memory.
  Result<CertificatePtr> GetCertificate(std::string_view server_name);

  // The handler refers to the manager, which must outlive it.
  // Answers "/.well-known/acme-challenge/<token>" with the key authorization of a pending
  // http-01 challenge (404 for any other token) and hands every other request to fallback.
  // Without a fallback, GET and HEAD are redirected (302) to "https://" + host (its port
  // dropped) + target, and other methods get 400.
  http::Handler HTTPHandler(http::Handler fallback = nullptr);

  // The self-signed certificate of a pending tls-alpn-01 challenge for the name.
  Result<CertificatePtr> TLSALPNCertificate(std::string_view server_name);

  // Whether the name may be requested: fails with ErrHostNotConfigured() when it is not listed.
  Result<> HostPolicy(std::string_view name) const;

  const std::string& directory_url() const { return directory_url_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cache_dir() const { return options_.cache_dir; }

 private:
  Result<CertificatePtr> Load(const std::string& name);
  Result<CertificatePtr> LoadOrIssue(const std::string& name);
  Result<CertificatePtr> Issue(const std::string& name);
  Result<CertificatePtr> IssueWith(const std::string& name, const std::string& challenge_type,
                                   std::chrono::steady_clock::time_point deadline);
  // Runs work unless an issuance of the name is under way, whose result it then waits for.
  Result<CertificatePtr> Single(const std::string& name,
                                const std::function<Result<CertificatePtr>()>& work);
  void StartRenewal(const std::string& name);
  Result<Client*> AccountClient();
  Result<> EnsureCacheDir() const;

  ManagerOptions options_;
  std::string directory_url_;
  std::string ca_file_;

  std::mutex account_mutex_;  // creation of the account
  std::unique_ptr<Client> client_;

  mutable std::mutex mutex_;
  std::map<std::string, CertificatePtr, std::less<>> certs_;
  std::map<std::string, std::shared_future<Result<CertificatePtr>>, std::less<>> flights_;
  std::map<std::string, std::string, std::less<>> http_tokens_;    // token -> key authorization
  std::map<std::string, CertificatePtr, std::less<>> alpn_certs_;  // name -> challenge cert
  std::map<std::string, bool, std::less<>> renewing_;
  // name -> when the last background renewal ended
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> renewed_;
  struct Renewal {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
  };
  std::vector<Renewal> renewals_;
};

}  // namespace kd::acme
