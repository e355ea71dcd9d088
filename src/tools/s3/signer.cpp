/*
 * Turns a request into one canonical text, hashes it, and signs the hash with a key narrowed to a
 * day, a region and a service. Sign drives the work: the URL is split, missing headers are added
 * to the caller's list, and then the chosen headers, the path and the query are normalized and
 * joined. The other headers must be final before that text is built, because Authorization, set
 * last, covers their values. The helpers keep no changing state, so the header list is the only
 * thing modified.
 */
#include "tools/s3/signer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>

#include "tools/security/hash.h"
#include "tools/strings/strings.h"

namespace kd::s3 {

namespace {

// Goes into both the text to sign and the Authorization header, which must name the same
// algorithm.
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
// Used in the scope and again in the key derivation; both must have the same value.
constexpr char kService[] = "s3";
constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

// -1 marks a character that is no hex digit, which lets Unescape tell an escape from a stray
// percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; anything else (a stray "%" too) kept as it is.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%2f" gives
    // 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trimmed, with every run of blanks inside as one blank.
std::string CollapseBlanks(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // The blank is only remembered here and written when another character follows. Leading
      // blanks find out empty and trailing ones have no successor, so " a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // with the port when not the scheme's own
  std::string path;
  std::string query;
};

Result<UrlParts> SplitUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return Failf("s3: invalid request url {}", url);
  }
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // A query may follow the host directly: "h?x=1" after the scheme gives host "h", path "/" and
  // query "x=1".
  const size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  // substr throws for a start past the end, so a URL that is only a host needs its own branch.
  rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (authority.empty()) return Failf("s3: invalid request url {}", url);
  std::string host(authority);
  const size_t colon = host.rfind(':');
  // A "]" after the last colon means the colon belongs to a bracketed IPv6 host and starts no
  // port.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    // For https, "h:443" is signed as "h" while "h:8443" keeps its port.
    if ((parts.scheme == "http" && port == "80") || (parts.scheme == "https" && port == "443")) {
      host.erase(colon);
    }
  }
  parts.host = Lower(host);
  const size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

// Decodes names and values and encodes them again, so differently escaped spellings sign alike.
// The map sorts the names, and a name without "=" gets an empty value: "uploads" becomes
// "uploads=", and "b=2&a=1" becomes "a=1&b=2". A "+" is not read as a blank and comes out as
// "%2B".
std::string CanonicalQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  while (!query.empty() && start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      params[Unescape(pair.substr(0, eq))].push_back(
          eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += EncodeQueryValue(name) + "=" + EncodeQueryValue(value);
    }
  }
  return out;
}

bool IsAmzDate(std::string_view text) {
  static const std::regex pattern(R"(\d{8}T\d{6}Z)");
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

std::string EncodeQueryValue(std::string_view text) { return strings::PercentEncode(text, "-._~"); }

std::string EncodePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // After the last slash the length is far past the end and substr clamps it. "/a b/" splits
    // into "", "a b" and "", giving "/a%20b/".
    out += EncodeQueryValue(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Result<> Sign(const Credentials& credentials, std::string_view method, std::string_view url,
              HeaderList& headers, std::chrono::system_clock::time_point now) {
  auto parts = SplitUrl(url);
  if (!parts) return Fail(parts.error());

  // The pointer leads into headers, so it is good only until the next call of set.
  const auto find = [&headers](std::string_view name) -> std::pair<std::string, std::string>* {
    for (auto& header : headers) {
      if (strings::EqualFoldASCII(header.first, name)) return &header;
    }
    return nullptr;
  };
  // Removes the name in any letter case first, so a list that was signed before gets its
  // Authorization replaced, not doubled.
  const auto set = [&](std::string_view name, std::string value) {
    headers.erase(
        std::remove_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return strings::EqualFoldASCII(h.first, name); }),
        headers.end());
    headers.emplace_back(std::string(name), std::move(value));
  };
  if (!find("x-amz-content-sha256")) set("x-amz-content-sha256", kUnsignedPayload);
  std::string amz_date;
  if (auto* date = find("x-amz-date"); date && IsAmzDate(date->second)) {
    // Copied, because setting the host below may move or erase the entry.
    amz_date = date->second;
  } else {
    // Without the floor, a clock finer than a second would print fractional seconds.
    amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
    set("x-amz-date", amz_date);
  }
  set("host", parts->host);

  std::map<std::string, std::vector<std::string>> signed_values;
  for (const auto& [name, value] : headers) {
    const std::string lower = Lower(name);
    // Other headers are sent unsigned, so they may still change after signing without breaking the
    // signature.
    if (lower == "host" || lower == "content-type" || lower.starts_with("x-amz-")) {
      signed_values[lower].push_back(CollapseBlanks(value));
    }
  }
  // Both lists are built in the map's name order, so they name the same headers in the same
  // sequence.
  std::string canonical_headers, signed_headers;
  for (const auto& [name, values] : signed_values) {
    canonical_headers += name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) canonical_headers += ',';
      canonical_headers += values[i];
    }
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  const std::string payload_hash = find("x-amz-content-sha256")->second;
  // Each header line ends in a newline already, so the extra one leaves the blank line before the
  // signed names. Decoding the path first keeps "%20" from turning into "%2520".
  const std::string canonical_request = std::string(method) + "\n" +
                                        EncodePath(Unescape(parts->path)) + "\n" +
                                        CanonicalQuery(parts->query) + "\n" + canonical_headers +
                                        "\n" + signed_headers + "\n" + payload_hash;

  const std::string day = amz_date.substr(0, 8);
  const std::string scope = day + "/" + credentials.region + "/" + kService + "/aws4_request";
  const std::string to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" +
                              security::SHA256Hex(canonical_request);
  // Each step uses the previous result as the key, the second argument. The order day, region,
  // service must match the scope.
  std::string key = security::HMACSHA256(day, "AWS4" + credentials.secret_key);
  key = security::HMACSHA256(credentials.region, key);
  key = security::HMACSHA256(kService, key);
  key = security::HMACSHA256("aws4_request", key);
  const std::string signature = security::HS256(to_sign, key);
  set("Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                  credentials.access_key, scope, signed_headers, signature));
  return {};
}

}  // namespace kd::s3
