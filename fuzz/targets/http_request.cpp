// Fuzz target: the bytes a client sends on one HTTP connection, served by the
// service's own connection code and route table (dry-run mode, a signing key
// installed) over a local socket pair. The client half sends the input, shuts
// its sending side and reads until the server closes.
//
// Properties: no crash, leak or hang; what the server sends is a sequence of
// complete, well-formed HTTP responses (interim 100 Continue included) with
// nothing after the last and nothing after one that closes the connection;
// every status is one the service answers; JSON bodies parse; a first request
// that Beast's parser reads in full gets an answer, and a malformed one 400.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel/server/detail/connection.hpp"
#include "ostrel/server/service.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;  // as the server's
constexpr std::uint64_t kBodyLimit = ostrel::server::kBodyLimit;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Harness {
  Harness() : dir("http") {
    std::signal(SIGPIPE, SIG_IGN);
    auto cfg = std::make_shared<ostrel::server::ServerConfig>();
    cfg->workspace_root = dir.path() / "ws";
    cfg->templates_root = dir.path() / "templates";
    cfg->artifacts_root = dir.path() / "artifacts";
    cfg->dry_run = true;
    cfg->max_concurrency = 2;
    cfg->default_authority_account.fill(0xFF);
    config = cfg;
    show = std::getenv("OSTREL_FUZZ_SHOW") != nullptr;
  }
  ostrel::fuzz::ScratchDir dir;
  std::shared_ptr<const ostrel::server::ServerConfig> config;
  bool show = false;  // OSTREL_FUZZ_SHOW set: print what the server sent
};

Harness& harness() {
  static Harness h;
  return h;
}

asio::awaitable<void> send_all(tcp::socket& socket, std::string_view bytes) {
  if (!bytes.empty()) {
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_all(tcp::socket& socket, std::string& out) {
  std::array<char, 16 * 1024> chunk;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    out.append(chunk.data(), n);
    if (ec) co_return;
  }
}

// What Beast's request parser makes of the input, request after request, as
// the server reads it: each complete header's method, and whether reading
// stopped at a syntax error (rather than at the end of the input).
struct RequestScan {
  std::vector<bhttp::verb> methods;
  std::size_t complete = 0;  // requests read to the end of their body
  bool syntax_error = false;
};

RequestScan scan_requests(std::string_view input) {
  RequestScan scan;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == bhttp::error::need_more) return scan;  // incomplete: the peer's EOF ends it
      if (ec) {
        scan.syntax_error = true;
        return scan;
      }
    }
    scan.methods.push_back(parser.get().method());
    // Requests with a body the server reads in full keep the connection;
    // others end it after the answer, so later requests are never reached.
    // A declared length over the limit is refused before any body is read
    // (and is not reserved here either).
    if (parser.content_length() && *parser.content_length() > kBodyLimit) return scan;
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    while (!parser.is_done()) {
      if (input.empty()) return scan;
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec) return scan;
    }
    ++scan.complete;
  }
  return scan;
}

const std::set<unsigned> kStatuses = {100, 200, 400, 404, 405, 413, 415, 422, 500, 503};

void check_responses(std::string_view input, std::string_view output) {
  const RequestScan scan = scan_requests(input);
  std::size_t answered = 0;  // final responses
  bool accepted = false;
  bool closed = false;
  std::string_view rest = output;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, "bytes after a response that closed the connection");
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD answer carries the GET body's length but no body.
    if (answered < scan.methods.size() && scan.methods[answered] == bhttp::verb::head)
      parser.skip(true);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      // Every byte left is offered at once, so needing more means the
      // output ends inside a response.
      FUZZ_CHECK(ec != bhttp::error::need_more, "truncated response:\n" + std::string(output));
      FUZZ_CHECK(!ec, "malformed response: " + ec.message() + "\n" + std::string(output));
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    FUZZ_CHECK(kStatuses.contains(status), "unexpected status " + std::to_string(status));
    FUZZ_CHECK(response.version() == 11 || response.version() == 10, "bad response version");
    if (status == 100) continue;
    // A request the service read and answered other than as malformed.
    if (status != 400) accepted = true;
    const bool head = answered < scan.methods.size() && scan.methods[answered] == bhttp::verb::head;
    ++answered;
    if (!response.keep_alive()) closed = true;
    if (status == 405) FUZZ_CHECK(response.count(bhttp::field::allow) == 1, "405 without Allow");
    if (status == 404) FUZZ_CHECK(response.body().empty() || head, "404 with a body");
    if (!head && response[bhttp::field::content_type] == "application/json") {
      boost::system::error_code json_ec;
      const auto value = boost::json::parse(response.body(), json_ec);
      FUZZ_CHECK(!json_ec && value.is_object(), "JSON answer does not parse: " + response.body());
    }
  }
  // A complete first request is answered (one whose body the client did not
  // finish may be dropped at the end of input); a malformed one gets 400.
  if (scan.complete >= 1) FUZZ_CHECK(answered >= 1, "a complete request got no answer");
  FUZZ_CHECK(answered <= scan.methods.size() + (scan.syntax_error ? 1 : 0),
             "more answers than requests");
  // (Beast finds some faults before the header's end depending on how the
  // bytes arrive; only a malformed header that is complete must be answered.)
  if (scan.methods.empty() && scan.syntax_error && input.find("\r\n\r\n") != input.npos) {
    FUZZ_CHECK(answered == 1, "a malformed request got no answer");
  }
  if (accepted) ostrel::fuzz::note_accepted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string_view input = ostrel::fuzz::as_text(data, size);
  std::string output;
  {
    asio::io_context io;
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    // Beast's stream needs a TCP socket object; the connection code only
    // reads, writes and shuts down, which a local stream socket does alike.
    tcp::socket server(io), client(io);
    server.assign(tcp::v4(), fds[0]);
    client.assign(tcp::v4(), fds[1]);

    const auto state = std::make_shared<ostrel::server::ServerState>(
        h.config, ostrel::server::make_memory_store(h.config, &ostrel::UtcTime::now),
        ostrel::login::testkit::test_signing_key());
    const auto router =
        ostrel::server::build_router({state, {io.get_executor(), io.get_executor()}});
    bool served = false;
    std::exception_ptr failure;
    asio::co_spawn(io, ostrel::server::detail::serve_one_connection(std::move(server), router),
                   [&](std::exception_ptr e) {
                     failure = e;
                     served = true;
                   });
    asio::co_spawn(io, send_all(client, input), asio::detached);
    asio::co_spawn(io, read_all(client, output), asio::detached);
    io.run();
    if (failure) std::rethrow_exception(failure);
    FUZZ_CHECK(served, "the connection did not end");
  }
  if (h.show) std::fprintf(stderr, "%s\n", output.c_str());
  check_responses(input, output);
  // Dry-run jobs leave their directories; drop them between inputs.
  std::error_code ignored;
  std::filesystem::remove_all(h.config->workspace_root / "jobs", ignored);
  return 0;
}
