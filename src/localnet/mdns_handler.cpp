#include "localnet/mdns_handler.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <vector>

#include "tools/router/api_error.h"
#include "tools/router/ip.h"
#include "tools/strings/strings.h"

namespace kd::localnet {
namespace {

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > mdns::kMaxLabelLength) return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

const std::vector<router::IPRange>& LocalNetworkRanges() {
  static const std::vector<router::IPRange> ranges = [] {
    std::vector<router::IPRange> out;
    for (const char* text : {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
                             "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10"}) {
      out.push_back(*router::IPRange::Parse(text));
    }
    return out;
  }();
  return ranges;
}

}  // namespace

bool ValidLookupName(std::string_view name) {
  if (name.empty() || name.size() > mdns::kMaxNameLength) return false;
  size_t labels = 0;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot - start);
    if (!ValidLabel(label)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels == 1 || strings::EqualFoldASCII(last, "local");
}

bool IsLocalNetworkAddress(std::string_view address) {
  auto parsed = router::IPAddress::Parse(address);
  if (!parsed) return false;
  router::IPAddress ip = parsed->Unmapped();
  for (const auto& range : LocalNetworkRanges()) {
    if (range.Contains(ip)) return true;
  }
  return false;
}

MDNSHandler::MDNSHandler(std::shared_ptr<mdns::PacketConn> conn_v4,
                         std::shared_ptr<mdns::Client> client, MDNSOptions options)
    : packet_conn_v4_(std::move(conn_v4)), mdns_conn_(std::move(client)), options_(options) {}

Result<std::shared_ptr<MDNSHandler>> NewMDNSHandler(MDNSOptions options) {
  if (options.max_concurrent_lookups < 1) return Fail("mdns: at least one lookup must run");
  auto conn = mdns::PacketConn::ListenV4(options.port);
  if (!conn) return Fail(conn.error());
  auto client = mdns::Client::Start(*conn, nullptr, options.client);
  if (!client) return Fail(client.error());
  return std::make_shared<MDNSHandler>(std::move(*conn), std::move(*client), options);
}

int MDNSHandler::ActiveLookups() {
  std::lock_guard lock(slots_mu_);
  return active_;
}

Result<std::string> MDNSHandler::Resolve(const ContextPtr& context, std::string_view hostname) {
  {
    std::unique_lock lock(slots_mu_);
    while (active_ >= options_.max_concurrent_lookups) {
      if (auto done = context->Err(); !done) return Fail(done.error());
      // Contexts do not notify: look again now and then, and at the deadline.
      auto wake = Context::Clock::now() + std::chrono::milliseconds(100);
      if (auto deadline = context->Deadline()) wake = std::min(wake, *deadline);
      slot_freed_.wait_until(lock, wake);
    }
    ++active_;
  }
  auto address = mdns_conn_->Query(context, hostname);
  {
    std::lock_guard lock(slots_mu_);
    --active_;
  }
  slot_freed_.notify_one();
  if (!address) return Fail(address.error());
  return mdns::FormatIPv4(*address);
}

Result<> MDNSHandler::QueryAddr(core::RequestEvent& e) {
  if (!IsLocalNetworkAddress(e.RealIP())) return Fail(router::NewForbiddenError());
  std::string hostname(e.Request->PathValue("hostname"));
  if (!ValidLookupName(hostname)) return Fail(router::NewBadRequestError());

  ContextPtr parent = e.Request->ContextOrBackground();
  ContextPtr context = Context::WithTimeout(parent, options_.lookup_timeout);
  // A child context owns no resources: it is released with its last reference, on every path.
  auto address = Resolve(context, hostname);
  if (!address) {
    if (address.error().Is(ErrDeadlineExceeded())) {
      return Fail(router::NewApiError(503, address.error().Message(), address.error()));
    }
    return Fail(address.error());
  }
  return e.JSON(200, boost::json::object{{"ip", *address}});
}

}  // namespace kd::localnet
