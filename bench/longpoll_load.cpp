// Load generator for the long polls of the app port. It holds many polls at
// once, each on a keep-alive connection of its own and re-polled with the
// answer's nextFrom as a browser does: app polls of as many personal
// numbers (the first poll creates the app), order polls of orders made on
// the order API, and admin console polls that send back the cards their
// page holds, as the console's page does. Each order names the number of
// one app poll, in turn, so that its creation and its finalize wake that
// poll. While the polls are held, drivers create orders and finalize orders
// whose poll is waiting; the time from sending a finalize to the answer of
// the poll waiting for it is the latency reported. The finalize commits
// before it is answered, so the poll's answer measured from the finalize's
// answer is reported too: the wake after the commit lies between the two.
// The server times every wake from the commit itself. About 500 lines, one
// job: the drivers (app, order and admin polls, order maker, finalizer)
// share one Load record and its measuring window.
//
//   longpoll_load --cacert server.pem --cert client.pem --key key.pem [--host localhost]
//                 [--api-port 6081] [--app-port 6080] [--app-polls 5000]
//                 [--order-polls 5000] [--admin-polls 0] [--finalizes 100]
//                 [--ramp-seconds 5] [--seconds 20]
//
// --finalizes is per second. Counts and rates cover the measured seconds,
// after the ramp (connections opened and first polls answered) and one
// poll period of settling.

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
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
#include <boost/asio/steady_timer.hpp>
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
  int appPolls = 5000;
  int orderPolls = 5000;
  int adminPolls = 0;
  int finalizes = 100;
  int rampSeconds = 5;
  int seconds = 20;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseOptions(argc, argv,
                      {{"--host", &o.host},
                       {"--api-port", &o.apiPort},
                       {"--app-port", &o.appPort},
                       {"--cacert", &o.cacert},
                       {"--cert", &o.cert},
                       {"--key", &o.key}},
                      {{"--app-polls", &o.appPolls},
                       {"--order-polls", &o.orderPolls},
                       {"--admin-polls", &o.adminPolls},
                       {"--finalizes", &o.finalizes},
                       {"--ramp-seconds", &o.rampSeconds},
                       {"--seconds", &o.seconds}},
                      {&o.cacert, &o.cert, &o.key},
                      "longpoll_load --cacert F --cert F --key F [--host H] [--api-port P] "
                      "[--app-port P] [--app-polls N] [--order-polls N] [--admin-polls N] "
                      "[--finalizes N] "
                      "[--ramp-seconds S] [--seconds S]",
                      {&o.adminPolls});
  return o;
}

// A server holds a poll that finds nothing for this long.
constexpr auto kPollWait = std::chrono::seconds(2);
// A finalize goes only to an order whose poll has waited at least this long
// (so that it is surely waiting on the hub) and has this much of its wait
// left (so that it cannot time out first).
constexpr auto kSurelyWaiting = std::chrono::milliseconds(20);
constexpr auto kWaitLeft = std::chrono::milliseconds(500);

// An order poll's place: the order it follows and the state of its poll,
// read by the drivers to pick an order to finalize.
// One finalize of an order whose poll waits: when it was sent and answered,
// and when the waiting poll was answered. The finalize commits between its
// sending and its answer, so the poll's wake is bounded from both sides.
struct Wake {
  Clock::time_point sent;
  std::optional<Clock::time_point> finalizeAnswered, pollAnswered;
};

struct OrderSlot {
  std::string token, orderRef;
  std::optional<Clock::time_point> waitingSince;
  std::shared_ptr<Wake> wake;  // the finalize sent for the slot's order
};

struct Load {
  const Options& options;
  tcp::resolver::results_type app, api;
  ssl::context& tls;
  Clock::time_point measureFrom, measureUntil;
  bool stopping = false;

  // Orders made but not yet followed by a poll: (autostart token, order ref).
  std::deque<std::pair<std::string, std::string>> freshOrders;
  std::vector<OrderSlot> slots;
  std::mt19937 random{42};

  long firstPollsAnswered = 0;
  long polls = 0, adminPolls = 0, finalizes = 0, ordersCreated = 0, errors = 0;
  // Orders made so far; each names the number of app poll (made % app polls).
  long ordersMade = 0;
  std::vector<double> wakeMs, finalizeMs;
  // The body of each admin poll's answer, in bytes (0 for a 204).
  std::vector<double> adminBytes;
  // Poll answered minus finalize answered; negative when the poll came first.
  std::vector<double> afterFinalizeAnswerMs;
  std::string firstError;

  bool measuring(Clock::time_point at) const { return at >= measureFrom && at < measureUntil; }
  void fail(const std::string& what) {
    if (firstError.empty()) firstError = what;
    ++errors;
  }
};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Called when either answer of a measured wake arrives; counts it once both have.
void recordAnswers(Load& load, const Wake& wake) {
  if (wake.finalizeAnswered && wake.pollAnswered) {
    load.afterFinalizeAnswerMs.push_back(msBetween(*wake.finalizeAnswered, *wake.pollAnswered));
  }
}

std::string get(const Options& o, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
}

// The number of "nextFrom" (none when null or missing).
std::optional<long long> nextFrom(std::string_view json) {
  constexpr std::string_view key = "\"nextFrom\":";
  auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(json.data() + at + key.size(), json.data() + json.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

asio::awaitable<void> sleepUntil(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> connect(tcp::socket& socket, const tcp::resolver::results_type& to,
                              Load& load) {
  boost::system::error_code ec;
  co_await asio::async_connect(socket, to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) load.fail("connect: " + ec.message());
  co_return !ec;
}

// One poll exchange; false (and counted as an error) unless it answered 200.
asio::awaitable<bool> poll(tcp::socket& socket, asio::streambuf& buffer, const std::string& request,
                           bench::Answer& answer, Load& load) {
  boost::system::error_code ec;
  co_await bench::exchange(socket, buffer, request, answer, ec);
  if (load.stopping) co_return false;
  if (ec) {
    load.fail("poll: " + ec.message());
    co_return false;
  }
  if (answer.status != 200) {
    load.fail(request.substr(0, request.find('\r')) + ": " + std::to_string(answer.status) + " " +
              answer.body.substr(0, 200));
    co_return false;
  }
  if (load.measuring(Clock::now())) ++load.polls;
  co_return true;
}

// The personal number of the app poll with the index.
std::string appNumber(long index) {
  char number[16];
  std::snprintf(number, sizeof number, "2000%08ld", index);
  return number;
}

// A browser following the simulated app of one personal number.
asio::awaitable<void> appPoller(Load& load, int index, Clock::time_point start) {
  co_await sleepUntil(start);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (!co_await connect(socket, load.app, load)) co_return;
  const std::string target = "/app-events-poll?personalNumber=" + appNumber(index);
  asio::streambuf buffer;
  bench::Answer answer;
  std::string request = get(load.options, target + "&fetchLast=personalNumber&createApp");
  bool first = true;
  while (!load.stopping) {
    if (!co_await poll(socket, buffer, request, answer, load)) co_return;
    if (first) ++load.firstPollsAnswered;
    first = false;
    auto from = nextFrom(answer.body);
    if (!from) {
      load.fail("app poll without nextFrom: " + answer.body);
      co_return;
    }
    request = get(load.options, target + "&from=" + std::to_string(*from));
  }
}

// A browser following orders one after the other: each from its creation
// until its finalize, then the next fresh one.
asio::awaitable<void> orderPoller(Load& load, size_t index, Clock::time_point start) {
  co_await sleepUntil(start);
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  if (!co_await connect(socket, load.app, load)) co_return;
  asio::streambuf buffer;
  bench::Answer answer;
  OrderSlot& slot = load.slots[index];
  bool first = true;
  while (!load.stopping) {
    while (load.freshOrders.empty() && !load.stopping) {
      co_await sleepUntil(Clock::now() + std::chrono::milliseconds(10));
    }
    if (load.stopping) co_return;
    std::tie(slot.token, slot.orderRef) = load.freshOrders.front();
    load.freshOrders.pop_front();
    slot.wake.reset();
    const std::string target = "/order-events-poll?autoStartToken=" + slot.token;
    std::string request = get(load.options, target + "&fetchLast=autoStartToken");
    bool finalized = false;
    while (!finalized && !load.stopping) {
      const bool waits = request.find("&from=") != std::string::npos;
      if (waits) slot.waitingSince = Clock::now();
      const bool answered = co_await poll(socket, buffer, request, answer, load);
      slot.waitingSince.reset();
      if (!answered) co_return;
      if (first) ++load.firstPollsAnswered;
      first = false;
      const auto now = Clock::now();
      finalized = answer.body.find("\"order.finalized\"") != std::string::npos;
      if (finalized && slot.wake && load.measuring(slot.wake->sent)) {
        load.wakeMs.push_back(msBetween(slot.wake->sent, now));
        slot.wake->pollAnswered = now;
        recordAnswers(load, *slot.wake);
      }
      auto from = nextFrom(answer.body);
      if (!from) {
        load.fail("order poll without nextFrom: " + answer.body);
        co_return;
      }
      request = get(load.options, target + "&from=" + std::to_string(*from));
    }
  }
}

// The cards an admin console's page holds, kept from its answers as the
// page keeps them: a whole list replaces them, a list of changes replaces,
// adds and removes single cards.
struct ConsolePage {
  std::map<std::string, std::string> cards;  // each card's "ID-VERSION" by its element id
  std::string more = "0";                    // the numbers the page says are not shown

  void apply(std::string_view body) {
    if (body.starts_with("<ul role=\"list\"")) cards.clear();
    constexpr std::string_view card = "<li id=\"admin-session-";
    constexpr std::string_view version = "\" data-v=\"";
    for (auto at = body.find(card); at != std::string_view::npos; at = body.find(card, at)) {
      at += card.size();
      const auto idEnd = body.find(version, at);
      if (idEnd == std::string_view::npos) break;
      const auto from = idEnd + version.size();
      cards[std::string(body.substr(at, idEnd - at))] =
          std::string(body.substr(from, body.find('"', from) - from));
    }
    // The gone cards: one selector of their ids.
    constexpr std::string_view gone = "hx-swap-oob=\"delete:";
    if (auto at = body.find(gone); at != std::string_view::npos) {
      const auto end = body.find('"', at + gone.size());
      constexpr std::string_view id = "#admin-session-";
      for (at = body.find(id, at); at < end; at = body.find(id, at)) {
        at += id.size();
        cards.erase(std::string(body.substr(at, body.find_first_of(",\"", at) - at)));
      }
    }
    constexpr std::string_view moreAttribute = "data-more=\"";
    if (auto at = body.find(moreAttribute); at != std::string_view::npos) {
      at += moreAttribute.size();
      more = std::string(body.substr(at, body.find('"', at) - at));
    }
  }

  // What the page's next poll sends back.
  std::string query() const {
    std::string held;
    for (const auto& [id, version] : cards) {
      if (!held.empty()) held += '.';
      held += version;
    }
    return "held=" + held + "&more=" + more;
  }
};

// An admin console's card list, polled again 0.1 s after each answer, as
// the console's page does, and sending back the cards it holds: it is
// answered the cards that changed (or 204 when none did).
asio::awaitable<void> adminPoller(Load& load, Clock::time_point start) {
  co_await sleepUntil(start);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (!co_await connect(socket, load.app, load)) co_return;
  asio::streambuf buffer;
  bench::Answer answer;
  ConsolePage page;
  bool first = true;
  while (!load.stopping) {
    // The first poll holds nothing and is answered the whole list.
    const std::string request = "GET /admin" + (first ? std::string() : "?" + page.query()) +
                                " HTTP/1.1\r\nHost: " + load.options.host +
                                "\r\nHX-Request: true\r\n\r\n";
    boost::system::error_code ec;
    co_await bench::exchange(socket, buffer, request, answer, ec);
    if (load.stopping) co_return;
    if (ec || (answer.status != 200 && answer.status != 204)) {
      load.fail("admin poll: " + (ec ? ec.message() : std::to_string(answer.status)));
      co_return;
    }
    page.apply(answer.body);
    if (first) ++load.firstPollsAnswered;
    first = false;
    if (load.measuring(Clock::now())) {
      ++load.polls;
      ++load.adminPolls;
      load.adminBytes.push_back(static_cast<double>(answer.body.size()));
    }
    co_await sleepUntil(Clock::now() + std::chrono::milliseconds(100));
  }
}

// An order poll that has surely reached its wait and will not time out
// before a finalize arrives, or none.
OrderSlot* waitingSlot(Load& load) {
  if (load.slots.empty()) return nullptr;
  std::uniform_int_distribution<size_t> pick(0, load.slots.size() - 1);
  const auto now = Clock::now();
  for (int attempt = 0; attempt < 256; ++attempt) {
    OrderSlot& slot = load.slots[pick(load.random)];
    if (!slot.waitingSince || slot.wake) continue;
    const auto waited = now - *slot.waitingSince;
    if (waited >= kSurelyWaiting && waited <= kPollWait - kWaitLeft) return &slot;
  }
  return nullptr;
}

// Makes orders on the order API until `count` are made or the load stops.
asio::awaitable<void> orderMaker(Load& load, int count, Clock::time_point pace,
                                 Clock::duration interval) {
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, load.tls);
  boost::system::error_code ec;
  co_await asio::async_connect(stream.next_layer(), load.api,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    SSL_set_tlsext_host_name(stream.native_handle(), load.options.host.c_str());
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    load.fail("order API: " + ec.message());
    co_return;
  }
  asio::streambuf buffer;
  bench::Answer answer;
  for (int made = 0; made < count && !load.stopping; ++made) {
    if (interval.count() > 0) {
      co_await sleepUntil(pace);
      pace += interval;
    }
    std::string body = R"({"endUserIp":"127.0.0.1")";
    if (load.options.appPolls > 0) {
      body += R"(,"personalNumber":")" + appNumber(load.ordersMade % load.options.appPolls) + "\"";
    }
    ++load.ordersMade;
    body += "}";
    co_await bench::exchange(stream, buffer,
                             bench::postJson(load.options.host, "/rp/v5.1/auth", body), answer, ec);
    if (ec) {
      load.fail("auth: " + ec.message());
      co_return;
    }
    std::string token = bench::stringMember(answer.body, "autoStartToken");
    std::string orderRef = bench::stringMember(answer.body, "orderRef");
    if (answer.status != 200 || token.empty()) {
      load.fail("auth: " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
      continue;
    }
    load.freshOrders.emplace_back(std::move(token), std::move(orderRef));
    if (load.measuring(Clock::now())) ++load.ordersCreated;
  }
}

// Finalizes orders whose poll waits, paced at one per interval.
asio::awaitable<void> finalizer(Load& load, Clock::time_point pace, Clock::duration interval) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (!co_await connect(socket, load.app, load)) co_return;
  asio::streambuf buffer;
  bench::Answer answer;
  boost::system::error_code ec;
  while (pace < load.measureUntil && !load.stopping) {
    co_await sleepUntil(pace);
    pace += interval;
    OrderSlot* slot = waitingSlot(load);
    if (!slot) continue;
    const auto sent = Clock::now();
    auto wake = std::make_shared<Wake>(Wake{.sent = sent});
    slot->wake = wake;
    co_await bench::exchange(
        socket, buffer,
        bench::postJson(load.options.host, "/finalize",
                        R"({"orderRef":")" + slot->orderRef + R"(","final":"complete"})"),
        answer, ec);
    if (ec || answer.status != 200) {
      load.fail("finalize: " + (ec ? ec.message() : std::to_string(answer.status)));
      if (ec) co_return;
      continue;
    }
    if (load.measuring(sent)) {
      ++load.finalizes;
      wake->finalizeAnswered = Clock::now();
      load.finalizeMs.push_back(msBetween(sent, *wake->finalizeAnswered));
      recordAnswers(load, *wake);
    }
  }
}

// Runs the phases: orders for the first polls, the ramp, the measured
// seconds with orders created and finalized, then the end of the load.
asio::awaitable<void> run(Load& load) {
  const Options& o = load.options;
  auto executor = co_await asio::this_coro::executor;
  constexpr int kMakers = 8;
  const auto now = Clock::now();
  for (int i = 0; i < kMakers; ++i) {
    int count = o.orderPolls / kMakers + (i < o.orderPolls % kMakers ? 1 : 0);
    asio::co_spawn(executor, orderMaker(load, count, now, {}), asio::detached);
  }
  while (load.freshOrders.size() < static_cast<size_t>(o.orderPolls) && load.errors == 0) {
    co_await sleepUntil(Clock::now() + std::chrono::milliseconds(50));
  }
  if (load.errors > 0) co_return;
  std::fprintf(stderr, "%d orders made; opening %d polls over %d s\n", o.orderPolls,
               o.appPolls + o.orderPolls + o.adminPolls, o.rampSeconds);

  // Connections open evenly over the ramp, app and order polls interleaved.
  const int total = o.appPolls + o.orderPolls;
  const auto rampStart = Clock::now();
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(o.rampSeconds)) /
      std::max(total, 1);
  load.slots.resize(static_cast<size_t>(o.orderPolls));
  int apps = 0, orders = 0;
  for (int i = 0; i < total; ++i) {
    const auto start = rampStart + step * i;
    const bool app =
        orders >= o.orderPolls || (apps < o.appPolls && static_cast<long>(apps) * o.orderPolls <=
                                                            static_cast<long>(orders) * o.appPolls);
    if (app) {
      asio::co_spawn(executor, appPoller(load, apps++, start), asio::detached);
    } else {
      asio::co_spawn(executor, orderPoller(load, static_cast<size_t>(orders++), start),
                     asio::detached);
    }
  }
  for (int i = 0; i < o.adminPolls; ++i) {
    asio::co_spawn(executor,
                   adminPoller(load, rampStart + step * (total * i / std::max(o.adminPolls, 1))),
                   asio::detached);
  }
  while (load.firstPollsAnswered < total + o.adminPolls && load.errors == 0) {
    co_await sleepUntil(Clock::now() + std::chrono::milliseconds(50));
  }
  if (load.errors > 0) {
    load.stopping = true;
    co_return;
  }
  std::fprintf(stderr, "all %d polls answered their first request after %.1f s\n", total,
               msBetween(rampStart, Clock::now()) / 1000);

  // One poll period of settling, so that the re-polls spread out.
  load.measureFrom = Clock::now() + kPollWait;
  load.measureUntil = load.measureFrom + std::chrono::seconds(o.seconds);
  constexpr int kDrivers = 4;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(kDrivers) / static_cast<double>(o.finalizes));
  for (int i = 0; i < kDrivers; ++i) {
    const auto pace = load.measureFrom + interval * i / kDrivers;
    asio::co_spawn(executor, finalizer(load, pace, interval), asio::detached);
    const int count = static_cast<int>(o.finalizes * o.seconds / kDrivers) + 1;
    asio::co_spawn(executor, orderMaker(load, count, pace, interval), asio::detached);
  }
  co_await sleepUntil(load.measureUntil + kPollWait);
  load.stopping = true;
}

// Polls need a file each, more than the usual soft limit of 1024.
void raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
    std::fprintf(stderr, "open files limited to %llu, %llu needed\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(wanted));
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raiseOpenFileLimit(static_cast<rlim_t>(o.appPolls + o.orderPolls + o.adminPolls) + 64);
  asio::io_context io(1);
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(o.cacert);
  tls.use_certificate_chain_file(o.cert);
  tls.use_private_key_file(o.key, ssl::context::pem);
  tls.set_verify_mode(ssl::verify_peer);
  tcp::resolver resolver(io);
  Load load{.options = o,
            .app = resolver.resolve(o.host, o.appPort),
            .api = resolver.resolve(o.host, o.apiPort),
            .tls = tls};

  asio::co_spawn(io, run(load), [&io](std::exception_ptr) { io.stop(); });
  io.run();

  std::sort(load.wakeMs.begin(), load.wakeMs.end());
  std::sort(load.finalizeMs.begin(), load.finalizeMs.end());
  std::sort(load.adminBytes.begin(), load.adminBytes.end());
  auto& after = load.afterFinalizeAnswerMs;
  std::sort(after.begin(), after.end());
  std::printf(
      "polls_held %d seconds %d polls %ld polls/s %.1f admin_polls %ld orders %ld finalizes %ld "
      "errors %ld "
      "wake_p50_ms %.3f wake_p99_ms %.3f wake_max_ms %.3f woken %zu finalize_p50_ms %.3f "
      "finalize_p99_ms %.3f after_finalize_answer_p50_ms %.3f after_finalize_answer_p99_ms %.3f "
      "admin_bytes_p50 %.0f admin_bytes_total %.0f\n",
      o.appPolls + o.orderPolls + o.adminPolls, o.seconds, load.polls,
      static_cast<double>(load.polls) / o.seconds, load.adminPolls, load.ordersCreated,
      load.finalizes, load.errors, bench::percentile(load.wakeMs, 0.50),
      bench::percentile(load.wakeMs, 0.99), load.wakeMs.empty() ? 0.0 : load.wakeMs.back(),
      load.wakeMs.size(), bench::percentile(load.finalizeMs, 0.50),
      bench::percentile(load.finalizeMs, 0.99), bench::percentile(after, 0.50),
      bench::percentile(after, 0.99), bench::percentile(load.adminBytes, 0.50),
      std::accumulate(load.adminBytes.begin(), load.adminBytes.end(), 0.0));
  if (load.errors > 0) std::fprintf(stderr, "first error: %s\n", load.firstError.c_str());
  return load.errors == 0 ? 0 : 1;
}
