// Files downloaded from a URL on a client's behalf. The URL comes from outside, so the download
// is fenced in: http and https only (redirects too), a cap on the body, and no connection to an
// address that is not public - loopback, private, link-local, multicast and the like are refused
// at connect time, for the first request and for every redirect alike, after the name was
// resolved (so a name that resolves to an inner address is refused as well). Proxies from the
// environment are ignored, since they would hide the real target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/filesystem/file.h"

namespace kd::filesystem {

struct DownloadOptions {
  // The most bytes of body read; a larger body fails the download.
  int64_t max_size = 10 << 20;
  // Whether a connection to the address ("203.0.113.7", "2001:db8::1") may be opened. Empty:
  // IsPublicAddress.
  std::function<bool(std::string_view ip)> allow_address;
  // The whole download, redirects included (the context's deadline may end it sooner).
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  int max_redirects = 10;
};

// Whether the address is one a download may reach: a global unicast address, not loopback,
// private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10), link-local, multicast,
// unspecified, documentation, benchmarking or reserved. IPv4 in IPv6 (mapped, NAT64) is judged
// as the IPv4 address.
bool IsPublicAddress(std::string_view ip);

// Downloads the URL with a GET request and makes a file of the body, named after the last
// element of the URL's path. A status outside 200-399 fails with "failed to download url %s
// (%d)".
Result<File> NewFileFromURL(const ContextPtr& ctx, std::string_view url,
                            const DownloadOptions& options = {});

}  // namespace kd::filesystem
