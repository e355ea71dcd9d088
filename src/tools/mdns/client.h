// The mDNS client: the multicast UDP socket of mDNS over IPv4 and the client that asks it for the
// IPv4 address of a name.
//
// The socket is bound to port 5353 of every local address with address and port reuse, so that a
// responder of the machine keeps working beside it; it joins the group 224.0.0.251 and sees its
// own multicast packets (loopback), so names answered on this very machine resolve too.
//
// Thread safety: Query may be called from any number of threads at once; each caller gets its own
// answer or failure. The socket is served by one thread of its own until Close.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/mdns/message.h"

namespace kd::mdns {

using IPv4Address = std::array<uint8_t, 4>;

inline constexpr uint16_t kPort = 5353;
inline constexpr IPv4Address kGroupV4 = {224, 0, 0, 251};

// "mdns: connection closed": the client or its socket was closed.
const Error& ErrClosed();

// "a.b.c.d"
std::string FormatIPv4(const IPv4Address& address);

// A UDP socket joined to the mDNS group. Packets arrive on a thread of the socket's own.
class PacketConn {
 public:
  // Called on the socket's thread with each packet received.
  using PacketFunc = std::function<void(std::string_view packet)>;

  // Binds the port of every local IPv4 address (0: any free port, for tests) and joins the group
  // on every IPv4 interface that accepts it; fails when the socket cannot be opened or bound, or
  // no interface joins.
  static Result<std::shared_ptr<PacketConn>> ListenV4(uint16_t port = kPort);

  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Starts delivering packets of at most max_size bytes (larger ones are dropped); once only.
  Result<> Receive(size_t max_size, PacketFunc on_packet);
  // Queues the packet for the group on port; failures to send are not reported (a later repeat
  // may go through).
  void SendToGroup(std::string packet, uint16_t port = kPort);
  // Stops the socket's thread and closes the socket; later sends are dropped.
  void Close();

  uint16_t LocalPort() const;

 private:
  struct State;
  explicit PacketConn(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

struct ClientConfig {
  // How often an unanswered question is asked again.
  std::chrono::milliseconds resend_interval{1000};
  // The port the questions go to.
  uint16_t group_port = kPort;
  // Limits of reading the packets received.
  ParseLimits limits;
};

class Client {
 public:
  // Serves the IPv4 connection; the IPv6 one must be null (this client speaks IPv4 only).
  static Result<std::shared_ptr<Client>> Start(std::shared_ptr<PacketConn> conn_v4,
                                               std::shared_ptr<PacketConn> conn_v6,
                                               ClientConfig config = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first IPv4 address answered for the name (made fully qualified), asked as an A question
  // of class IN wanting a unicast answer, repeated until an answer arrives. Fails with the
  // context's error when it ends first, ErrClosed once the client is closed.
  Result<IPv4Address> Query(const ContextPtr& context, std::string_view name);

  // Ends every pending query with ErrClosed and closes the connection.
  void Close();

 private:
  struct Pending {
    std::string name;  // lower case, with the final dot
    std::optional<IPv4Address> answer;
  };

  Client(std::shared_ptr<PacketConn> conn, ClientConfig config);
  void OnPacket(std::string_view packet);

  std::shared_ptr<PacketConn> conn_;
  ClientConfig config_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::vector<std::shared_ptr<Pending>> pending_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace kd::mdns
