/*
 * Speaks just enough HTTP/1.1 over a loopback socket to send a request and parse its reply. fill()
 * does the socket reads and appends to buffer_, from which read_reply() cuts the header block and
 * then the body, leaving surplus bytes for the next reply on that connection. A deadline fixed
 * when a read begins bounds its polls. http_request() uses one connection per exchange, and
 * wait_until_serving() repeats it until /health gives 200.
 */
#include "ostrel/testing/http_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::testkit {

HttpConnection::HttpConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // After a failed connect fd_ goes back to -1, which connected() tests and which keeps the
  // destructor from closing the descriptor again.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the test program. The kernel may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for one batch of bytes. False with eof_ set means that the stream ended or recv failed;
// false without it means time-out or a failed poll, and callers rely on this difference.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll() takes a negative timeout as "wait for ever", so a passed deadline must return here.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

HttpReply HttpConnection::read_reply(bool head, std::chrono::milliseconds limit) {
  HttpReply reply;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      reply.closed = eof_;
      return reply;
    }
  }
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long, so the line
  // needs at least 12.
  if (status_line.size() >= 12) reply.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    // On the last header line line_end is npos, and the huge count makes substr() take the rest of
    // the text.
    const std::string line = head_text.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  // 100 is an interim answer; the final reply follows on the same connection and gets the full
  // limit again.
  if (reply.status == 100) return read_reply(head, limit);
  std::size_t length = 0;
  // A HEAD reply may state the length a GET would have, yet no body follows; waiting for one would
  // last until the deadline.
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end() && !head) {
    length = std::stoul(it->second);
  }
  while (buffer_.size() < length) {
    if (!fill(deadline)) break;
  }
  // A body cut short by the deadline or the end of the stream is returned as far as it came.
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, std::min(length, buffer_.size()));
  if (auto it = reply.headers.find("connection");
      it != reply.headers.end() && it->second == "close")
    reply.closed = wait_closed(std::chrono::seconds(5));
  return reply;
}

bool HttpConnection::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bytes that still arrive are kept in buffer_ and the wait goes on; only EOF or a receive error
  // ends it with true.
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

namespace {

// With OSTREL_TEST_EXCHANGE_LOG naming a file, every request made through
// http_request and its reply are appended to it as one JSON object per line
// (the API description's test checks them against its schemas).
void record_exchange(const std::string& method, const std::string& target,
                     const std::string& content_type, const HttpReply& reply) {
  const char* path = std::getenv("OSTREL_TEST_EXCHANGE_LOG");
  if (path == nullptr || *path == '\0' || reply.status == 0) return;
  const auto header = [&reply](const char* name) -> boost::json::value {
    // An absent header is written as JSON null, which keeps it distinct from an empty one.
    const auto it = reply.headers.find(name);
    if (it == reply.headers.end()) return nullptr;
    return boost::json::string(it->second);
  };
  boost::json::object line{{"method", method},
                           {"target", target},
                           {"request_content_type", content_type},
                           {"status", reply.status},
                           {"content_type", header("content-type")},
                           {"allow", header("allow")},
                           {"body", ostrel::core::from_utf8_lossy(reply.body)}};
  const std::string text = boost::json::serialize(line) + "\n";
  // One append per line keeps lines whole when tests run side by side.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)ostrel::core::write_all(fd, text);
  ::close(fd);
}

}  // namespace

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body, const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpConnection conn(port);
  if (!conn.connected()) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  // An empty POST still states Content-Length: 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  conn.send(req);
  HttpReply reply = conn.read_reply(method == "HEAD");
  record_exchange(method, target, content_type, reply);
  return reply;
}

bool wait_until_serving(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_request(port, "GET", "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ostrel::testkit
