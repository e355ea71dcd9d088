/*
 * Fetches an http or https URL into an in-memory file, and decides which IP addresses such a fetch
 * may connect to. NewFileFromURL splits the URL, refuses other schemes, hands the size, redirect,
 * time and address limits to http::Send, and turns the body of an accepted answer into a File.
 * Unless the caller supplies a check of its own, the client is given IsPublicAddress, which parses
 * the address text and judges it by fixed ranges. IPv6 forms that carry an IPv4 address go back
 * through the IPv4 table, so both families follow the same rules.
 */
#include "tools/filesystem/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "tools/http/client.h"
#include "tools/strings/strings.h"

namespace kd::filesystem {

namespace {

// A CIDR block in host byte order. The bits below the prefix must be zero in base, or the
// comparison in PublicIPv4 can never match; bits must be 1 to 32, since shifting a 32-bit value by
// 32 is undefined.
struct IPv4Range {
  uint32_t base;
  int bits;
};

constexpr uint32_t Dotted(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Every IPv4 range that is not a global unicast destination.
constexpr IPv4Range kNonPublicIPv4[] = {
    {Dotted(0, 0, 0, 0), 8},        // "this" network
    {Dotted(10, 0, 0, 0), 8},       // private
    {Dotted(100, 64, 0, 0), 10},    // shared (carrier-grade NAT)
    {Dotted(127, 0, 0, 0), 8},      // loopback
    {Dotted(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {Dotted(172, 16, 0, 0), 12},    // private
    {Dotted(192, 0, 0, 0), 24},     // protocol assignments
    {Dotted(192, 0, 2, 0), 24},     // documentation
    {Dotted(192, 88, 99, 0), 24},   // 6to4 relays
    {Dotted(192, 168, 0, 0), 16},   // private
    {Dotted(198, 18, 0, 0), 15},    // benchmarking
    {Dotted(198, 51, 100, 0), 24},  // documentation
    {Dotted(203, 0, 113, 0), 24},   // documentation
    {Dotted(224, 0, 0, 0), 4},      // multicast
    {Dotted(240, 0, 0, 0), 4},      // reserved, broadcast
};

bool PublicIPv4(uint32_t address) {
  return std::none_of(std::begin(kNonPublicIPv4), std::end(kNonPublicIPv4),
                      [address](const IPv4Range& range) {
                        const uint32_t mask = ~uint32_t{0} << (32 - range.bits);
                        return (address & mask) == range.base;
                      });
}

// Reads four bytes in network order into the host-order form the table uses; at may be 12 at most.
uint32_t IPv4At(const std::array<uint8_t, 16>& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

// The order of tests matters: embedded IPv4 addresses are judged first, then everything outside
// 2000::/3 is refused (::1, fc00::/7 and fe80::/10 among them), then the exceptions inside it.
bool PublicIPv6(const std::array<uint8_t, 16>& b) {
  auto starts = [&b](std::initializer_list<uint8_t> prefix) {
    return std::equal(prefix.begin(), prefix.end(), b.begin());
  };
  // ::ffff:a.b.c.d and 64:ff9b::a.b.c.d carry an IPv4 address; 2002:ab:cd:: (6to4) too.
  if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})) return PublicIPv4(IPv4At(b, 12));
  if (starts({0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return PublicIPv4(IPv4At(b, 12));
  if (starts({0x20, 0x02})) return PublicIPv4(IPv4At(b, 2));
  // Only global unicast (2000::/3) is public, and not all of it.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (starts({0x20, 0x01, 0x0D, 0xB8})) return false;            // documentation
  // Covers 2001:0000 to 2001:01ff, which is 2001::/23.
  if (starts({0x20, 0x01}) && b[2] < 0x02) return false;         // protocol assignments, Teredo
  if (starts({0x3F, 0xFF}) && (b[2] & 0xF0) == 0) return false;  // documentation (3fff::/20)
  return true;
}

// The last element of a URL path, as a path base name: "/a/b.png" -> "b.png".
std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // An all-slash path has been cut down to one slash by now; "/a/b/" has become "/a/b" and yields
  // "b".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct UrlParts {
  std::string scheme;
  std::string path;  // decoded
};

Result<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return Fail("out of memory");
  // The flag lets curl parse schemes it does not support, so that the caller can refuse them with
  // its own message.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Failf("invalid url {}", url);
  }
  UrlParts parts;
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = strings::ToLowerASCII(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &part, CURLU_URLDECODE) == CURLUE_OK) {
    parts.path = part;
    curl_free(part);
  }
  return parts;
}

}  // namespace

// Text that is neither an IPv4 nor an IPv6 literal, a host name for example, counts as not public.
bool IsPublicAddress(std::string_view ip) {
  const std::string text(ip);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return PublicIPv4(ntohl(v4.s_addr));
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return PublicIPv6(bytes);
  }
  return false;
}

Result<File> NewFileFromURL(const ContextPtr& ctx, std::string_view url_text,
                            const DownloadOptions& options) {
  const std::string url(url_text);
  auto parts = ParseUrl(url);
  if (!parts) return Fail(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Failf("failed to download url {}: only http and https urls are allowed", url);
  }
  const ContextPtr parent = ctx ? ctx : Context::Background();
  if (auto alive = parent->Err(); !alive) return Fail(alive.error());

  http::OutgoingRequest request;
  request.url = url;
  // A negative limit becomes 0 first, because the cast would turn -1 into the largest size_t.
  request.max_body_bytes = static_cast<size_t>(std::max<int64_t>(options.max_size, 0));
  request.max_redirects = options.max_redirects;
  request.allow_address = options.allow_address ? options.allow_address : IsPublicAddress;
  auto answer = http::Send(Context::WithTimeout(parent, options.timeout), request);
  if (!answer) {
    const Error& error = answer.error();
    // Cancellation and timeout go back unchanged, so callers can still recognise them with Is;
    // other failures become plain text.
    if (error.Is(ErrCanceled()) || error.Is(ErrDeadlineExceeded())) return Fail(error);
    // The client names the request before its reason; the download names the url once.
    std::string reason = error.Message();
    if (const std::string prefix = "GET " + url + ": "; reason.starts_with(prefix)) {
      reason.erase(0, prefix.size());
    }
    return Failf("failed to download url {}: {}", url, reason);
  }
  if (answer->status < 200 || answer->status > 399) {
    return Failf("failed to download url {} ({})", url, answer->status);
  }
  // An empty body fails here, as NewFileFromBytes refuses empty content.
  return NewFileFromBytes(std::move(answer->body), LastPathElement(parts->path));
}

}  // namespace kd::filesystem
