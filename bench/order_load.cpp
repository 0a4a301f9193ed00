// Load generator for the whole order flow. Each worker holds one mutual-TLS
// keep-alive connection to the order API and one plain keep-alive connection
// to the app port, and runs orders one after another until the duration is
// over: auth, collect (pending), finalize as complete, collect until the
// order is complete. The flow is v5.1's without a personal number (four
// writes an order on the server), or v6.0's with requirement.personalNumber
// (five: the first complete collect stores the order's user certificate),
// with one number per connection ("v6.0-known") or a number never used
// before for every order ("v6.0-fresh"). With --acked, the orderRef of each
// auth answer is written to FILE, a line flushed as soon as the answer
// arrives, so that a crash test knows which orders the server acknowledged.
// With --finalized, every second order is cancelled instead of completed, and
// each finalize the server acknowledged is written to FILE as
// "orderRef complete" or "orderRef failed", the status its collect must give.
//
//   order_load --cacert server.pem --cert client.pem --key key.pem [--host localhost]
//              [--api-port 6081] [--app-port 6080] [--connections 16] [--seconds 10]
//              [--flow v5.1|v6.0-known|v6.0-fresh] [--acked FILE] [--finalized FILE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

struct Options {
  std::string host = "localhost";
  std::string apiPort = "6081";
  std::string appPort = "6080";
  std::string cacert, cert, key;
  std::string acked;
  std::string finalized;
  std::string flow = "v5.1";
  int connections = 16;
  int seconds = 10;
};

enum class Flow { v5_1, v6Known, v6Fresh };

Flow flowOf(const std::string& name) {
  if (name == "v5.1") return Flow::v5_1;
  if (name == "v6.0-known") return Flow::v6Known;
  if (name == "v6.0-fresh") return Flow::v6Fresh;
  std::fprintf(stderr, "unknown flow %s: v5.1, v6.0-known or v6.0-fresh\n", name.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--host", &o.host},
                       {"--api-port", &o.apiPort},
                       {"--app-port", &o.appPort},
                       {"--cacert", &o.cacert},
                       {"--cert", &o.cert},
                       {"--key", &o.key},
                       {"--acked", &o.acked},
                       {"--finalized", &o.finalized},
                       {"--flow", &o.flow}},
                      {{"--connections", &o.connections}, {"--seconds", &o.seconds}},
                      {&o.cacert, &o.cert, &o.key},
                      "order_load --cacert F --cert F --key F [--host H] [--api-port P] "
                      "[--app-port P] [--connections N] [--seconds S] "
                      "[--flow v5.1|v6.0-known|v6.0-fresh] [--acked FILE] [--finalized FILE]");
  return o;
}

// The steps of an order, for latencies and failures.
enum Step { auth, pendingCollect, finalize, completeCollect, connection, stepCount };
constexpr const char* stepNames[stepCount] = {"auth", "collect-pending", "finalize",
                                              "collect-complete", "connection"};

struct Results {
  long orders = 0;
  // completeCollectMs: the collect that first answers the finished order.
  std::vector<double> authMs, collectMs, finalizeMs, completeCollectMs;
  long failures[stepCount] = {};
  std::string firstFailure;

  void fail(Step step, const std::string& what) {
    if (firstFailure.empty()) firstFailure = std::string(stepNames[step]) + ": " + what;
    ++failures[step];
  }
};

std::string describe(const bench::Answer& answer) {
  return std::to_string(answer.status) + " " + answer.body.substr(0, 200);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The personal number of a v6.0 order: the connection's own, or for fresh
// numbers one made of the connection and its count of orders, so that no
// two orders of a run share one.
std::string personalNumber(Flow flow, int connection, long order) {
  char number[16];
  std::snprintf(number, sizeof number, "20%02d%08ld", connection % 100,
                flow == Flow::v6Fresh ? order % 100000000 : 0L);
  return number;
}

// How many collects of a finished order may still answer "pending".
constexpr int maxCollectsUntilFinished = 100;

asio::awaitable<void> worker(ssl::context& tls, const Options& o, Flow flow, int index,
                             tcp::resolver::results_type api, tcp::resolver::results_type app,
                             Clock::time_point deadline, std::FILE* acked, std::FILE* finalized,
                             Results& results) {
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> apiStream(executor, tls);
  tcp::socket appStream(executor);
  boost::system::error_code ec;
  co_await asio::async_connect(apiStream.next_layer(), api,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    SSL_set_tlsext_host_name(apiStream.native_handle(), o.host.c_str());
    co_await apiStream.async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec)
    co_await asio::async_connect(appStream, app, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    results.fail(connection, ec.message());
    co_return;
  }

  const std::string version = flow == Flow::v5_1 ? "v5.1" : "v6.0";
  auto authRequest = [&](long order) {
    if (flow == Flow::v5_1) {
      return bench::postJson(o.host, "/rp/v5.1/auth", R"({"endUserIp":"127.0.0.1"})");
    }
    return bench::postJson(o.host, "/rp/v6.0/auth",
                           R"({"endUserIp":"127.0.0.1","requirement":{"personalNumber":")" +
                               personalNumber(flow, index, order) + "\"}}");
  };
  asio::streambuf apiBuffer, appBuffer;
  bench::Answer answer;
  bool cancelNext = false;
  for (long order = 0; Clock::now() < deadline; ++order) {
    // Both outcomes, when they are recorded: the records then tell them apart.
    const bool cancel = finalized != nullptr && cancelNext;
    cancelNext = !cancelNext;
    const char* final = cancel ? "cancel" : "complete";
    const char* outcome = cancel ? "failed" : "complete";
    auto start = Clock::now();
    co_await bench::exchange(apiStream, apiBuffer, authRequest(order), answer, ec);
    if (ec) break;
    const std::string orderRef(bench::stringMember(answer.body, "orderRef"));
    if (answer.status != 200 || orderRef.empty()) {
      results.fail(auth, describe(answer));
      continue;
    }
    results.authMs.push_back(msSince(start));
    if (acked != nullptr) {
      std::fprintf(acked, "%s\n", orderRef.c_str());
      std::fflush(acked);
    }

    const std::string collectRequest = bench::postJson(o.host, "/rp/" + version + "/collect",
                                                       R"({"orderRef":")" + orderRef + "\"}");
    start = Clock::now();
    co_await bench::exchange(apiStream, apiBuffer, collectRequest, answer, ec);
    if (ec) break;
    if (answer.status != 200 || bench::stringMember(answer.body, "status") != "pending") {
      results.fail(pendingCollect, describe(answer));
      continue;
    }
    results.collectMs.push_back(msSince(start));

    start = Clock::now();
    co_await bench::exchange(
        appStream, appBuffer,
        bench::postJson(o.host, "/finalize",
                        R"({"orderRef":")" + orderRef + R"(","final":")" + final + "\"}"),
        answer, ec);
    if (ec) break;
    if (answer.status != 200) {
      results.fail(finalize, describe(answer));
      continue;
    }
    results.finalizeMs.push_back(msSince(start));
    if (finalized != nullptr) {
      std::fprintf(finalized, "%s %s\n", orderRef.c_str(), outcome);
      std::fflush(finalized);
    }

    // A finished order is answered as such at once; should a collect still
    // see it pending, the next one is timed.
    std::string status;
    for (int collects = 0; collects < maxCollectsUntilFinished && status != outcome; ++collects) {
      start = Clock::now();
      co_await bench::exchange(apiStream, apiBuffer, collectRequest, answer, ec);
      if (ec) break;
      status = answer.status == 200 ? bench::stringMember(answer.body, "status") : "";
      if (status != "pending" && status != outcome) break;
      results.collectMs.push_back(msSince(start));
    }
    if (ec) break;
    if (status != outcome) {
      results.fail(completeCollect, describe(answer));
      continue;
    }
    results.completeCollectMs.push_back(results.collectMs.back());
    ++results.orders;
  }
  if (ec) results.fail(connection, ec.message());
}

double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return bench::percentile(values, 0.50);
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
  auto api = resolver.resolve(o.host, o.apiPort);
  auto app = resolver.resolve(o.host, o.appPort);
  using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;
  File acked(nullptr, &std::fclose), finalized(nullptr, &std::fclose);
  for (auto [path, file] : {std::pair{&o.acked, &acked}, std::pair{&o.finalized, &finalized}}) {
    if (path->empty()) continue;
    file->reset(std::fopen(path->c_str(), "w"));
    if (!*file) {
      std::perror(path->c_str());
      return 2;
    }
  }

  Results results;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  const Flow flow = flowOf(o.flow);
  for (int i = 0; i < o.connections; ++i) {
    asio::co_spawn(
        io, worker(tls, o, flow, i, api, app, deadline, acked.get(), finalized.get(), results),
        asio::detached);
  }
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  long failures = 0;
  for (long count : results.failures) failures += count;
  const double ordersPerSecond = static_cast<double>(results.orders) / elapsed;
  const double authP50 = median(results.authMs);
  const double finalizeP50 = median(results.finalizeMs);
  const double collectP50 = median(results.collectMs);
  const double completeP50 = median(results.completeCollectMs);
  const int writesPerOrder = flow == Flow::v5_1 ? 4 : 5;
  std::printf(
      "orders %ld failures %ld seconds %.2f orders/s %.1f commits/s %.1f collect_p50_ms %.3f "
      "collect_p99_ms %.3f complete_collect_p50_ms %.3f complete_collect_p99_ms %.3f "
      "auth_p50_ms %.3f finalize_p50_ms %.3f\n",
      results.orders, failures, elapsed, ordersPerSecond, writesPerOrder * ordersPerSecond,
      collectP50, bench::percentile(results.collectMs, 0.99), completeP50,
      bench::percentile(results.completeCollectMs, 0.99), authP50, finalizeP50);
  if (failures > 0) {
    std::fprintf(stderr, "failures:");
    for (int step = 0; step < stepCount; ++step) {
      if (results.failures[step] > 0)
        std::fprintf(stderr, " %s %ld", stepNames[step], results.failures[step]);
    }
    std::fprintf(stderr, "\nfirst failure: %s\n", results.firstFailure.c_str());
  }
  return failures == 0 ? 0 : 1;
}
