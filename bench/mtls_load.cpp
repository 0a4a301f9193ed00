// A small load generator for HTTPS with client certificates over keep-alive
// connections, which the common Debian load tools do not offer. Each
// connection sends one request at a time and waits for the whole answer;
// the run is bounded by its duration.
//
//   mtls_load --port 6081 --cacert server.pem --cert client.pem --key key.pem
//             [--host localhost] [--path /_/ping] [--connections 32] [--seconds 10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_load.hpp"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how fast an HTTPS server answers GET requests from clients that present a certificate.
// The options are parsed, the TLS context and the resolved endpoints are set up once, and one
// coroutine per connection is started with the same deadline. Each coroutine repeats one request
// over its own stream and adds to a shared result record. When all of them have ended, the
// latencies are sorted and one summary line is printed.
struct Options {
  std::string host = "localhost";
  std::string port = "6081";
  std::string path = "/_/ping";
  std::string cacert, cert, key;
  int connections = 32;
  int seconds = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--host", &o.host},
                       {"--port", &o.port},
                       {"--path", &o.path},
                       {"--cacert", &o.cacert},
                       {"--cert", &o.cert},
                       {"--key", &o.key}},
                      {{"--connections", &o.connections}, {"--seconds", &o.seconds}},
                      {&o.cacert, &o.cert, &o.key},
                      "mtls_load --cacert F --cert F --key F [--host H] [--port P] [--path P] "
                      "[--connections N] [--seconds S]");
  return o;
}

// Shared by all connections without a lock, because a single thread runs the io_context and a
// coroutine gives way to others only at a co_await.
struct Results {
  std::vector<double> latenciesMs;
  long failures = 0;
};

// The context, options and results are held by reference and must outlive the coroutine; main
// keeps them until io.run() returns. A connection counts at most one failure, since every failure
// ends it.
asio::awaitable<void> connection(ssl::context& tls, const Options& o,
                                 tcp::resolver::results_type endpoints, Clock::time_point deadline,
                                 Results& results) {
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, tls);
  boost::system::error_code ec;
  co_await asio::async_connect(stream.next_layer(), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    // The server name travels in the first handshake message, so it must be set before the
    // handshake starts.
    SSL_set_tlsext_host_name(stream.native_handle(), o.host.c_str());
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    ++results.failures;
    co_return;
  }
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
  asio::streambuf buffer;
  bench::Answer answer;
  // The deadline is checked only between requests, so one begun just before it still finishes and
  // counts.
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    co_await bench::exchange(stream, buffer, request, answer, ec);
    if (ec) break;
    if (answer.status != 200) {
      ++results.failures;
      break;
    }
    results.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Reached with ec set only after a failed exchange; a status other than 200 was counted above
  // and left ec clear.
  if (ec) ++results.failures;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  asio::io_context io(1);
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(o.cacert);
  tls.use_certificate_chain_file(o.cert);
  tls.use_private_key_file(o.key, ssl::context::pem);
  tls.set_verify_mode(ssl::verify_peer);
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(o.host, o.port);

  Results results;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.connections; ++i) {
    asio::co_spawn(io, connection(tls, o, endpoints, deadline, results), asio::detached);
  }
  io.run();
  // Includes connecting, the handshakes and requests that ran past the deadline, so it can exceed
  // the seconds asked for.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  auto& latencies = results.latenciesMs;
  // percentile indexes into sorted values: with 200 latencies, p99 takes index 197 (0.99 * 199 =
  // 197.01, cut down).
  std::sort(latencies.begin(), latencies.end());
  std::printf("requests %zu failures %ld seconds %.2f requests/s %.0f p50_ms %.3f p99_ms %.3f\n",
              latencies.size(), results.failures, elapsed,
              static_cast<double>(latencies.size()) / elapsed, bench::percentile(latencies, 0.50),
              bench::percentile(latencies, 0.99));
  return results.failures == 0 ? 0 : 1;
}
