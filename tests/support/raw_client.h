// A raw HTTP/1.1 client over a plain TCP socket, so a test controls every byte it sends and sees
// every byte of the answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace kd::test {

// A client over a plain socket, so a test controls every byte it sends.
class RawClient {
 public:
  explicit RawClient(const std::string& address,
                     std::chrono::seconds timeout = std::chrono::seconds(10)) {
    size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    // The timeout bounds each single recv, not a whole response: a server that keeps sending small
    // pieces can hold Read for longer.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
      // otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Ends only the sending direction: the server sees the end of input while its answer can still
  // be read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  struct Response {
    int status = 0;
    std::string head;  // status line and fields
    std::string body;
    // Stays false when the input stops before the response is complete; status, head and the
    // chunks decoded so far are kept.
    bool ok = false;
    // The search runs on lowercased copies, while the value is cut from head at the same offsets
    // and so keeps its case. The leading CRLF ties the name to the start of a line; the first
    // match wins, and a missing field gives "".
    std::string Header(std::string_view name) const {
      std::string lower_head = head;
      for (char& c : lower_head) c = static_cast<char>(std::tolower(c));
      std::string key = "\r\n" + std::string(name) + ": ";
      for (char& c : key) c = static_cast<char>(std::tolower(c));
      size_t at = lower_head.find(key);
      if (at == std::string::npos) return "";
      size_t from = at + key.size();
      return head.substr(from, head.find("\r\n", from) - from);
    }
  };

  // Reads one response; a HEAD response carries no body whatever its length says.
  Response Read(bool head_request = false) {
    Response r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // Keeps the CRLF of the last field, where Header ends a value, and drops the blank line from
    // the buffer.
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status code starts at offset 9.
    r.status = std::stoi(r.head.substr(9, 3));
    // An interim 1xx answer is returned by itself; the next Read gets the response that follows
    // it.
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (r.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return r;
        }
        size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        // For the size line "1a", line is 2 and size is 26, so 32 bytes must be buffered: the size
        // line, the data and a CRLF after each.
        while (buffer_.size() < line + 2 + size + 2) {
          if (!Fill()) return r;
        }
        r.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (std::string length = r.Header("Content-Length"); !length.empty()) {
      size_t size = std::stoul(length);
      while (buffer_.size() < size) {
        if (!Fill()) return r;
      }
      r.body = buffer_.substr(0, size);
      // Bytes past the body stay buffered for the next Read on this connection.
      buffer_.erase(0, size);
    } else {
      while (Fill()) {
      }
      r.body = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      buffer_.clear();
    }
    r.ok = true;
    return r;
  }

  // Whether the server closed the connection (reads the end within a few seconds).
  bool ClosedByServer() {
    // Unread bytes mean false, even if the server has closed since.
    while (buffer_.empty()) {
      char c[256];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      // A timeout means the connection is still open; another error, such as a reset, counts as
      // closed.
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      buffer_.append(c, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream, error and timeout all look the same to callers.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// One request on a new connection ("GET /x"), with extra header lines ("Name: value\r\n").
inline RawClient::Response Fetch(const std::string& address, std::string_view method,
                                 std::string_view target, std::string_view headers = {},
                                 std::string_view body = {}) {
  RawClient client(address);
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n";
  request += headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  client.Send(request);
  return client.Read(method == "HEAD");
}

}  // namespace kd::test
