/*
 * Asks the multicast group for the IPv4 address of a name and matches incoming records to the
 * callers waiting for them. PacketConn owns a socket and the thread that runs its handlers; sends
 * are posted to that thread, so they go out only once Receive has started it. Client::Start
 * connects Receive to OnPacket, and each Query registers a Pending entry, repeats its question and
 * sleeps on a condition variable until OnPacket fills the entry in. The entries and the closed
 * flag are shared under mu_, which is not held while the connection is used.
 */
#include "tools/mdns/client.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "tools/strings/strings.h"

namespace kd::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A query also looks at its context this often, to end soon after a cancel (contexts do not
// notify).
constexpr std::chrono::milliseconds kCancelPoll{100};

asio::ip::address_v4 GroupAddress() { return asio::ip::address_v4(kGroupV4); }

// Joins the group on every up IPv4 interface; the number of interfaces that accepted.
int JoinGroupEverywhere(udp::socket& socket) {
  int joined = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // sin_addr is in network order, while address_v4 takes a number in host order.
      asio::ip::address_v4 local(ntohl(in->sin_addr.s_addr));
      boost::system::error_code ec;
      // A refusal concerns this address alone; the loop goes on, and one success is enough for the
      // caller.
      socket.set_option(asio::ip::multicast::join_group(GroupAddress(), local), ec);
      if (!ec) ++joined;
    }
    freeifaddrs(list);
  }
  // Also reached when getifaddrs itself failed, since nothing was joined then either.
  if (joined == 0) {
    // Let the routing table pick the interface.
    boost::system::error_code ec;
    socket.set_option(asio::ip::multicast::join_group(GroupAddress()), ec);
    if (!ec) ++joined;
  }
  return joined;
}

}  // namespace

const Error& ErrClosed() {
  static const Error error = Error::Sentinel("mdns: connection closed");
  return error;
}

std::string FormatIPv4(const IPv4Address& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

// ---- PacketConn

struct PacketConn::State {
  asio::io_context io;
  // Built from io and declared after it, so it is destroyed first, while its io_context still
  // exists.
  udp::socket socket{io};
  std::thread thread;
  std::atomic<bool> closed{false};
  std::once_flag close_once;
  bool receiving = false;  // set once, before the thread starts
  std::vector<char> buffer;
  udp::endpoint sender;
  PacketFunc on_packet;

  // Keeps a single receive outstanding, because buffer and sender are reused for each datagram.
  // The handler starts the next receive itself, and that pending work is what keeps io.run() from
  // returning. Errors other than an abort do not end the chain.
  void ReceiveNext() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](const boost::system::error_code& ec, size_t size) {
                                if (ec == asio::error::operation_aborted || closed.load()) return;
                                // A datagram that fills the buffer was cut: too big, dropped.
                                if (!ec && size < buffer.size()) {
                                  // The view points into buffer, which the next receive
                                  // overwrites, so the callback must copy what it wants to keep.
                                  on_packet(std::string_view(buffer.data(), size));
                                }
                                // Checked again because on_packet may have closed the connection.
                                if (!closed.load()) ReceiveNext();
                              });
  }
};

PacketConn::PacketConn(std::shared_ptr<State> state) : state_(std::move(state)) {}

PacketConn::~PacketConn() { Close(); }

Result<std::shared_ptr<PacketConn>> PacketConn::ListenV4(uint16_t port) {
  auto state = std::make_shared<State>();
  udp::socket& socket = state->socket;
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) return Failf("mdns: open socket: {}", ec.message());
  // Both reuse options have to be set before bind, or the bind would fail when a responder already
  // holds the port.
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Failf("mdns: SO_REUSEADDR: {}", ec.message());
  int one = 1;
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Failf("mdns: SO_REUSEPORT: {}", std::strerror(errno));
  }
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec); ec) {
    return Failf("mdns: listen udp4 0.0.0.0:{}: {}", port, ec.message());
  }
  if (JoinGroupEverywhere(socket) == 0) {
    return Failf("mdns: no interface joins the group {}", FormatIPv4(kGroupV4));
  }
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return Failf("mdns: multicast loopback: {}", ec.message());
  // Link-local traffic: mDNS packets carry a hop limit of 255.
  socket.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return Failf("mdns: multicast hops: {}", ec.message());
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<PacketConn>(new PacketConn(std::move(state)));
}

Result<> PacketConn::Receive(size_t max_size, PacketFunc on_packet) {
  if (state_->closed.load()) return Fail(ErrClosed());
  if (state_->receiving) return Fail("mdns: already receiving");
  state_->receiving = true;
  // One byte more than allowed shows that a datagram was too big.
  state_->buffer.resize(max_size + 1);
  // With a max_size of 9000 the buffer has 9001 bytes: a datagram of 9000 is delivered, one of
  // 9001 or more fills it and is dropped. The callback and the first receive must be in place
  // before the thread starts, as io.run() returns at once when it has no work.
  state_->on_packet = std::move(on_packet);
  state_->ReceiveNext();
  // The thread holds the state too: closed from a packet callback, it outlives its owner.
  state_->thread = std::thread([state = state_] { state->io.run(); });
  return {};
}

void PacketConn::SendToGroup(std::string packet, uint16_t port) {
  if (state_->closed.load()) return;
  // The bytes are shared with the completion handler, which keeps them alive until the
  // asynchronous send is done.
  auto data = std::make_shared<std::string>(std::move(packet));
  // A raw pointer on purpose: a handler queued in io that held the shared state would keep alive
  // the very object that owns io.
  State* state = state_.get();
  asio::post(state->io, [state, data, port] {
    if (state->closed.load()) return;
    state->socket.async_send_to(asio::buffer(*data), udp::endpoint(GroupAddress(), port),
                                [data](const boost::system::error_code&, size_t) {});
  });
}

void PacketConn::Close() {
  std::call_once(state_->close_once, [this] {
    // Set before the stop, so that a handler running right now does not start another receive. The
    // socket is closed last, after the thread is done with it.
    state_->closed.store(true);
    state_->io.stop();
    // Not joinable when Receive was never called; then there is just the socket to close.
    if (state_->thread.joinable()) {
      // Closed from a packet callback: the thread cannot wait for itself.
      if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
      } else {
        state_->thread.join();
      }
    }
    // The thread has ended (or is this one): nothing else uses the socket now.
    boost::system::error_code ec;
    state_->socket.close(ec);
  });
}

// Tells which port the system chose after listening on port 0; returns 0 when the socket has no
// local endpoint, as after Close.
uint16_t PacketConn::LocalPort() const {
  boost::system::error_code ec;
  auto endpoint = state_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// ---- Client

Client::Client(std::shared_ptr<PacketConn> conn, ClientConfig config)
    : conn_(std::move(conn)), config_(config) {}

Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::Start(std::shared_ptr<PacketConn> conn_v4,
                                              std::shared_ptr<PacketConn> conn_v6,
                                              ClientConfig config) {
  if (!conn_v4) return Fail("mdns: no IPv4 connection");
  if (conn_v6) return Fail("mdns: IPv6 connections are not supported");
  if (config.resend_interval <= std::chrono::milliseconds::zero()) {
    return Fail("mdns: the resend interval must be positive");
  }
  std::shared_ptr<Client> client(new Client(conn_v4, config));
  // The client owns the connection, whose callback would own the client if it held a shared
  // pointer, and neither would be freed. While a packet is handled, the locked pointer may be the
  // last one; the client then ends on the socket's thread, which is why PacketConn::Close can
  // detach.
  std::weak_ptr<Client> weak = client;
  auto started = conn_v4->Receive(config.limits.max_packet_size, [weak](std::string_view packet) {
    if (auto self = weak.lock()) self->OnPacket(packet);
  });
  // Returning here destroys the client, and its destructor closes the connection that was passed
  // in.
  if (!started) return Fail(started.error().Wrap("mdns: start"));
  return client;
}

void Client::OnPacket(std::string_view packet) {
  // Parsed before the lock is taken, so waiting queries are not held up by it.
  auto message = ParseMessage(packet, config_.limits);
  // Malformed packets and questions (ours looped back among them) carry no answer.
  if (!message || !message->IsResponse()) return;
  bool any = false;
  std::lock_guard lock(mu_);
  for (const auto* section : {&message->answers, &message->additionals}) {
    for (const Record& record : *section) {
      auto address = record.IPv4();
      if (!address) continue;
      std::string name = strings::ToLowerASCII(record.name);
      // No break after a match: several queries may wait for the same name and each gets the
      // address. An entry that has an answer keeps it, so the first matching record wins.
      for (const auto& pending : pending_) {
        if (!pending->answer && pending->name == name) {
          pending->answer = *address;
          any = true;
        }
      }
    }
  }
  if (any) answered_.notify_all();
}

Result<IPv4Address> Client::Query(const ContextPtr& context, std::string_view name) {
  std::string fqdn(name);
  if (!fqdn.ends_with('.')) fqdn.push_back('.');
  auto question = EncodeQuestion(0, fqdn, kTypeA, kClassIN | kClassTopBit);
  if (!question) return Fail(question.error().Wrap("mdns: query"));

  auto pending = std::make_shared<Pending>();
  // Lower case with a final dot, the form OnPacket compares: "Foo.local" waits as "foo.local.".
  pending->name = strings::ToLowerASCII(fqdn);
  std::unique_lock lock(mu_);
  // Checked under the same lock that Close sets the flag with, so an entry is either refused here
  // or woken by Close.
  if (closed_) return Fail(ErrClosed());
  pending_.push_back(pending);

  Result<IPv4Address> result = Fail(ErrClosed());
  auto next_send = Context::Clock::now();
  while (true) {
    // Looked at before the closed flag and the context, so an answer that came together with
    // either of them still counts.
    if (pending->answer) {
      result = *pending->answer;
      break;
    }
    if (closed_) break;
    if (auto done = context->Err(); !done) {
      result = Fail(done.error());
      break;
    }
    auto now = Context::Clock::now();
    if (now >= next_send) {
      next_send = now + config_.resend_interval;
      // The lock is dropped while sending, so OnPacket can record answers meanwhile.
      lock.unlock();
      conn_->SendToGroup(*question, config_.group_port);
      lock.lock();
      continue;  // an answer or a close may have come meanwhile
    }
    // With an interval of 1000 ms the question goes out at once and again after about a second,
    // with a wake-up roughly every 100 ms between. A wake-up without cause does no harm, as the
    // loop checks everything again.
    auto wake = std::min(next_send, now + kCancelPoll);
    if (auto deadline = context->Deadline()) wake = std::min(wake, *deadline);
    answered_.wait_until(lock, wake);
  }
  // Each way out of the loop arrives here with the lock held. The entry is removed by pointer, so
  // other queries for the same name stay.
  std::erase(pending_, pending);
  return result;
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Done after mu_ is released: closing the connection joins the socket's thread, which may be
  // waiting for mu_ in OnPacket.
  answered_.notify_all();
  conn_->Close();
}

}  // namespace kd::mdns
