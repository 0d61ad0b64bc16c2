// Black-box tests of the service's bounds on memory and disk: the budget of
// request bodies being read, the free-space floor of the workspace and the
// deletion of verified witnesses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kLargestBody = 2 * 1024 * 1024;
constexpr std::string_view kBusy =
    R"({"success":false,"error":"too many request bodies are being read; try again later"})";

std::string post_header(std::size_t length) {
  return "POST /api/proof/generate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A plain socket to the service, for the interim "100 Continue" answer that
// HttpConnection reads past.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the end of an answer's header; returns the header (empty when
  // none arrived within `limit`).
  std::string read_header(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string header = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    return header;
  }

 private:
  int fd_;
  std::string buffer_;
};

// A connection whose 2 MiB body has its share of the budget (the service
// answered "100 Continue", which it does after reserving) and whose first
// bytes are sent; the rest is held back. A share given back a moment ago may
// not be free yet: a refused attempt is retried (about 5 s in all).
std::unique_ptr<RawConnection> unfinished_body(int port) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    auto conn = std::make_unique<RawConnection>(port);
    conn->send_all(
        "POST /api/proof/generate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(kLargestBody) + "\r\n\r\n");
    if (conn->read_header(10s).starts_with("HTTP/1.1 100 Continue")) {
      conn->send_all(std::string(1000, ' '));
      return conn;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no 2 MiB body was let in";
  return nullptr;
}

// Sends the rest of an unfinished body and returns the answer's status line.
std::string finish(RawConnection& conn) {
  conn.send_all(std::string(kLargestBody - 1000, 'x'));
  const std::string header = conn.read_header(30s);
  return header.substr(0, header.find("\r\n"));
}

// A small, complete request on a fresh connection.
HttpReply small_post(int port, const std::string& body = "{}") {
  HttpConnection conn(port);
  conn.send(post_header(body.size()) + body);
  return conn.read_reply(false, 10s);
}

// Sends small requests until one is answered `status` (the service takes
// the bodies sent before in its own time); bounded to about 5 s.
HttpReply small_post_until(int port, int status) {
  HttpReply reply;
  for (int i = 0; i < 250; ++i) {
    reply = small_post(port);
    if (reply.status == status) break;
    std::this_thread::sleep_for(20ms);
  }
  return reply;
}

// With a budget of two largest bodies, two unfinished bodies fill it: new
// bodies, declared or chunked, get 503 in the API's envelope and their
// connection is closed, while requests without a body go on. A body's share
// comes back when its connection goes away and when its request is answered.
TEST(BodyBudget, FullBudgetAnswers503AndRecovers) {
  Service svc(EnvChanges{{"OSTREL_MAX_BODY_BUFFER_BYTES", std::to_string(2 * kLargestBody)}});
  ASSERT_TRUE(svc.serving()) << svc.process().out();
  auto first = unfinished_body(svc.port());
  auto second = unfinished_body(svc.port());
  ASSERT_TRUE(first && second);

  const HttpReply busy = small_post(svc.port());
  ASSERT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kBusy);
  EXPECT_EQ(busy.headers.at("content-type"), "application/json");
  EXPECT_EQ(busy.headers.at("connection"), "close");
  EXPECT_EQ(busy.headers.at("retry-after"), "1");
  {
    HttpConnection chunked(svc.port());
    chunked.send(
        "POST /api/proof/generate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n");
    const HttpReply reply = chunked.read_reply(false, 10s);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, kBusy);
    EXPECT_TRUE(chunked.wait_closed(10s));
  }
  EXPECT_EQ(svc.get("/health").status, 200);  // no body, no share
  EXPECT_TRUE(svc.process().wait_for_output("request body budget reached", 5s));

  // A connection that goes away gives its share back.
  second.reset();
  EXPECT_EQ(small_post_until(svc.port(), 422).status, 422);

  // So does a request once answered: the first body, finished, is answered
  // (it is not JSON); then two new unfinished bodies fit again, and fill it.
  ASSERT_TRUE(first);
  EXPECT_EQ(finish(*first), "HTTP/1.1 400 Bad Request");
  auto third = unfinished_body(svc.port());
  auto fourth = unfinished_body(svc.port());
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(small_post(svc.port()).status, 503);
  EXPECT_EQ(finish(*fourth), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(small_post_until(svc.port(), 422).status, 422);
}

TEST(BodyBudget, BelowOneLargestBodyStopsStartUp) {
  const auto out = run_process({OSTREL_SERVER_BIN},
                               {{"OSTREL_MAX_BODY_BUFFER_BYTES", "1048576"}, {"NO_COLOR", "1"}},
                               30s, TempDir().path());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "Error: OSTREL_MAX_BODY_BUFFER_BYTES must be at least 2097152 (one request body of "
            "the largest size): 1048576\n");
}

}  // namespace
