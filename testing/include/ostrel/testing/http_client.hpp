#pragma once
// A minimal blocking HTTP/1.1 client for black-box tests of the service.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testkit {

struct HttpReply {
  int status = 0;                              // 0 when no status line arrived
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
};

// A connection to 127.0.0.1:port; requests are sent raw so tests control every byte.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Sends bytes as they are.
  bool send(const std::string& bytes);
  // Reads one reply (for HEAD, pass head=true: no body is expected).
  HttpReply read_reply(bool head = false,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the server has closed the connection (EOF within `limit`).
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection. With the environment variable
// OSTREL_TEST_EXCHANGE_LOG set to a file name, the request and its reply are
// appended to that file as one JSON line.
// `headers` are sent as they are, after Host and Content-Type.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& content_type = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// Polls GET /health until the service answers or `limit` passes.
bool wait_until_serving(int port, std::chrono::milliseconds limit);

}  // namespace ostrel::testkit
