// The bytes of the connection code's answers, checked against Beast's own
// serializer for the same messages: statuses with and without a body or a
// content type, extra header fields, both HTTP versions, keep-alive asked for
// or not, HEAD, and answers to pipelined requests.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/server/detail/connection.hpp"
#include "ostrel/server/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using ostrel::server::Method;
using ostrel::server::Response;

// What the handlers answer: GET /case/<i> gives cases()[i].
const std::vector<Response>& cases() {
  static const std::vector<Response> all = {
      Response::json(R"({"status":"ok"})"),
      Response{404, "", "", {}},
      Response{405, "", "", {{"Allow", "GET,HEAD"}}},
      Response::text(415, "Expected request with `Content-Type: application/json`"),
      Response{500, "", "", {}},
      Response{204, "", "", {}},
      Response{503, "application/json", R"({"error":"busy"})", {{"Retry-After", "1"}}},
      Response::json(std::string(200 * 1024, 'x')),  // larger than one socket write
  };
  return all;
}

std::shared_ptr<const ostrel::server::Router> case_router() {
  auto router = std::make_shared<ostrel::server::Router>();
  router->add(Method::kGet, "/case/:i", ostrel::server::BodyKind::kNone,
              [](ostrel::server::Request request) -> asio::awaitable<Response> {
                co_return cases().at(std::stoul(request.params.at("i")));
              });
  return router;
}

// Sends `input` on one connection served by the connection code, closes the
// sending side and returns everything received until the server closes.
std::string exchange(const std::string& input) {
  asio::io_context io;
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The connection code takes a TCP socket object; it only reads, writes and
  // shuts down, which a local stream socket does alike.
  tcp::socket server(io), client(io);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);
  std::string output;
  asio::co_spawn(io, ostrel::server::detail::serve_one_connection(std::move(server), case_router()),
                 asio::detached);
  auto talk = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(input), asio::use_awaitable);
    client.shutdown(tcp::socket::shutdown_send);
    std::array<char, 16 * 1024> chunk;
    while (true) {
      auto [ec, n] =
          co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      output.append(chunk.data(), n);
      if (ec) break;
    }
  };
  asio::co_spawn(io, talk, asio::detached);
  io.run_for(std::chrono::seconds(20));
  return output;
}

// Beast's serialisation of `r` as an answer in `version` with keep-alive set
// to `keep_alive`; only the header for HEAD.
std::string beast_answer(const Response& r, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(r.status), version};
  if (!r.content_type.empty()) m.set(bhttp::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) m.set(name, value);
  m.body() = r.body;
  m.prepare_payload();
  m.keep_alive(keep_alive);
  std::ostringstream out;
  if (head) {
    out << m.base();
  } else {
    out << m;
  }
  return out.str();
}

struct Form {
  const char* version;     // as sent in the request line
  const char* connection;  // a Connection field to send, or ""
  unsigned answer_version;
  bool keep_alive;  // what the answer must say
};

constexpr Form kForms[] = {
    {"HTTP/1.1", "", 11, true},
    {"HTTP/1.1", "close", 11, false},
    {"HTTP/1.0", "", 10, false},
    {"HTTP/1.0", "keep-alive", 10, true},
};

std::string request(const char* method, std::size_t index, const Form& form) {
  std::string text = std::string(method) + " /case/" + std::to_string(index) + " " + form.version +
                     "\r\nHost: x\r\n";
  if (*form.connection != '\0') text += std::string("Connection: ") + form.connection + "\r\n";
  return text + "\r\n";
}

TEST(HttpAnswers, BytesAreBeastsForEveryStatusVersionAndMethod) {
  for (std::size_t i = 0; i < cases().size(); ++i) {
    for (const Form& form : kForms) {
      for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(std::string(method) + " case " + std::to_string(i) + " " + form.version + " " +
                     form.connection);
        const bool head = std::string_view(method) == "HEAD";
        EXPECT_EQ(exchange(request(method, i, form)),
                  beast_answer(cases()[i], form.answer_version, form.keep_alive, head));
      }
    }
  }
}

// Requests sent together are answered in order, up to the one that asks to
// close the connection.
TEST(HttpAnswers, PipelinedRequestsAreAnsweredInOrder) {
  const Form& keep = kForms[0];
  const Form& close = kForms[1];
  const std::string input = request("GET", 0, keep) + request("HEAD", 7, keep) +
                            request("GET", 2, keep) + request("GET", 7, keep) +
                            request("GET", 3, close);
  const std::string expected =
      beast_answer(cases()[0], 11, true, false) + beast_answer(cases()[7], 11, true, true) +
      beast_answer(cases()[2], 11, true, false) + beast_answer(cases()[7], 11, true, false) +
      beast_answer(cases()[3], 11, false, false);
  EXPECT_EQ(exchange(input), expected);
}

}  // namespace
