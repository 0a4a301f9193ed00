// A small load generator for HTTPS with client certificates over keep-alive
// connections, which the common Debian load tools do not offer. Each
// connection sends one request at a time and waits for the whole answer;
// the run is bounded by its duration.
//
//   mtls_load --port 6081 --cacert server.pem --cert client.pem --key key.pem
//             [--host localhost] [--path /_/ping] [--connections 32] [--seconds 10]

#include <algorithm>
#include <charconv>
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
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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
  std::map<std::string, std::string*> texts = {{"--host", &o.host},     {"--port", &o.port},
                                               {"--path", &o.path},     {"--cacert", &o.cacert},
                                               {"--cert", &o.cert},     {"--key", &o.key}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (auto it = texts.find(name); it != texts.end()) {
      *it->second = argv[i + 1];
    } else if (name == "--connections") {
      o.connections = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      o.seconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (o.cacert.empty() || o.cert.empty() || o.key.empty() || o.connections < 1 || o.seconds < 1) {
    std::fprintf(stderr, "usage: mtls_load --cacert F --cert F --key F [--host H] [--port P] "
                         "[--path P] [--connections N] [--seconds S]\n");
    std::exit(2);
  }
  return o;
}

struct Results {
  std::vector<double> latenciesMs;
  long failures = 0;
};

size_t contentLength(std::string_view headers) {
  // Header names are matched without regard to case.
  std::string lower(headers);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  auto begin = lower.data() + at + 17;
  while (*begin == ' ') ++begin;
  size_t length = 0;
  std::from_chars(begin, lower.data() + lower.size(), length);
  return length;
}

asio::awaitable<void> connection(ssl::context& tls, const Options& o, tcp::resolver::results_type endpoints,
                                 Clock::time_point deadline, Results& results) {
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, tls);
  boost::system::error_code ec;
  co_await asio::async_connect(stream.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    SSL_set_tlsext_host_name(stream.native_handle(), o.host.c_str());
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    ++results.failures;
    co_return;
  }
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
  asio::streambuf buffer;
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    size_t headerBytes = co_await asio::async_read_until(stream, buffer, "\r\n\r\n",
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t total = headerBytes + contentLength(data.substr(0, headerBytes));
    if (buffer.size() < total) {
      co_await asio::async_read(stream, buffer, asio::transfer_exactly(total - buffer.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    bool ok = data.starts_with("HTTP/1.1 200");
    buffer.consume(total);
    if (!ok) {
      ++results.failures;
      break;
    }
    results.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (ec) ++results.failures;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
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
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  auto& latencies = results.latenciesMs;
  std::sort(latencies.begin(), latencies.end());
  std::printf("requests %zu failures %ld seconds %.2f requests/s %.0f p50_ms %.3f p99_ms %.3f\n",
              latencies.size(), results.failures, elapsed, static_cast<double>(latencies.size()) / elapsed,
              percentile(latencies, 0.50), percentile(latencies, 0.99));
  return results.failures == 0 ? 0 : 1;
}
