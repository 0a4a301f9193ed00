// The way into an order for a tester: its autostart link or its scanned QR
// payload, and the order page they lead to.

#include <string>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/qr_code.hpp"
#include "server/orders/user_names.hpp"
#include "server/review/rules.hpp"
#include "server/timeline/entry.hpp"

namespace velka::frontend {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kQrPathPrefix = "/bankid.";

// The order of a lookup. Reading the store is not expected to fail; when it
// does, or the rows are not one usable order, the process cannot go on.
std::optional<db::OrderEvent> mustFindOrder(orders::Orders& orders,
                                            const orders::OrderQuery& query) {
  auto order = orders.OrderRefBy(query);
  if (!order) log::Fatal(order.error().message());
  return *order;
}

std::string textOrEmpty(const db::NullString& value) { return value.value_or(""); }

// A person's browser opening the app URL itself; a client that does not
// ask for HTML still gets the launch's refusal.
bool wantsStartPage(const http::Request& request) {
  if (request.path != "/" || (request.method != "GET" && request.method != "HEAD")) return false;
  const auto accept = request.Header("Accept");
  return accept && accept->find("text/html") != std::string_view::npos;
}

}  // namespace

asio::awaitable<http::Response> App::launchHandler(http::Request& request) {
  // A relying party that calls the order API on this port by mistake.
  if (request.path.starts_with("/rp/")) {
    co_return UnknownOrder(fmt::format("the order API listens on {}, not on this port: call {}{}",
                                       orders_->GetSelfUrl(), orders_->GetSelfUrl(), request.path));
  }
  std::optional<db::OrderEvent> order;
  boost::json::object opened;
  if (request.path.starts_with(kQrPathPrefix)) {
    const std::string payload = request.path.substr(1);
    auto parts = QrDataParts(payload);
    if (!parts) co_return BadRequest("invalid qr data");
    order = mustFindOrder(
        *orders_, [&](db::Tx& tx) { return tx.LastOrderEventByQrStartToken(parts->QrStartToken); });
    if (!order) co_return UnknownOrder("orderRef not found");
    const QrCode code{.QrStartToken = parts->QrStartToken,
                      .QrStartSecret = textOrEmpty(order->QrStartSecret)};
    const bool valid = code.Validate(payload);
    // The review judges the QR codes a tester opens, not the finalize that
    // posts to the same address.
    if (request.method == "GET") {
      review::QrOpening opening{.OrderRef = *order->OrderRef,
                                .Client = textOrEmpty(order->ClientName),
                                .At = timeline::NowMillis(),
                                .QrTime = parts->Time,
                                .Valid = valid};
      if (!valid) opening.ExpectedCode = code.AuthCode(parts->Time);
      orders_->Review()->NoteQrOpening(std::move(opening));
    }
    if (!valid) co_return BadRequest("qr data doesn't validate");
    opened = {{"via", "qr"}, {"qrTime", parts->Time}};
  } else {
    const std::string token = request.Query("autostarttoken");
    if (token.empty() && wantsStartPage(request)) co_return startPage();
    if (token.empty()) co_return BadRequest("missing autostarttoken");
    order = mustFindOrder(*orders_,
                          [&](db::Tx& tx) { return tx.LastOrderEventByAutoStartToken(token); });
    if (!order) co_return UnknownOrder("orderRef not found");
    opened = {{"via", "autostart"}};
  }
  // The tester's finalize posts to the same address: only a GET opens.
  if (request.method == "GET") {
    orders_->Timeline()->Note(timeline::Entry(*order->OrderRef, "opened", opened));
  }
  co_return co_await authOrSignHandler(*order->OrderRef, *order->OrderFlow, request);
}

http::Response App::startPage() const {
  return renderPage("start.html", {{"appURL", selfURL_},
                                   {"apiURL", orders_->GetSelfUrl()},
                                   {"defaultTestUser", std::string(orders::kDefaultTestUser)}});
}

asio::awaitable<http::Response> App::faviconHandler(http::Request&) {
  // The dot of the admin console's component, in the service's cyan.
  http::Response response;
  response.Set("Content-Type", "image/svg+xml");
  response.Set("Cache-Control", "max-age=86400");
  response.body =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
      R"(<circle cx="16" cy="16" r="14" fill="#0891b2"/><circle cx="16" cy="16" r="6" fill="#fff"/></svg>)";
  co_return response;
}

asio::awaitable<http::Response> App::authOrSignHandler(const std::string& orderRef,
                                                       const std::string& flow,
                                                       http::Request& request) {
  const bool isAsync = request.Query("x-async") == "yes";
  // Apps and client libraries send "null" when they mean no redirect.
  std::string redirect = request.Query("redirect");
  if (redirect == "null") redirect.clear();

  if (request.method == "POST") {
    // The browser goes on whatever became of the order: a finished one
    // stays as it was, an unknown value does nothing.
    co_await orders_->FinishAsTester(orderRef, request.PostFormValue("final"));
    if (request.Header("x-redirect") == "no") co_return http::Response{};
    co_return http::Redirect(request, redirect, 303);
  }

  auto last = dbContext_.BeginRO()->LastOrderEventByOrderRef(orderRef);
  // Reading the store is not expected to fail; when it does, the process
  // cannot go on.
  if (!last) log::Fatal(last.error().message());

  tmpl::Context context{
      {"orderRef", orderRef},   {"redirect", redirect},   {"isAsync", isAsync},
      {"auth", flow == "auth"}, {"sign", flow == "sign"},
  };
  if (*last) {
    context["personalNumber"] = textOrEmpty((*last)->PersonalNumber);
    context["autoStartToken"] = textOrEmpty((*last)->AutoStartToken);
    // A finished order is not started again: the page says how it ended.
    const std::string state = textOrEmpty((*last)->OrderState);
    context["completed"] = state == "complete";
    context["ended"] = state == "complete" || state == "failed";
    context["hintCode"] = textOrEmpty((*last)->HintCode);
  }
  if (customURL_) context["deepLink"] = *customURL_ + "?" + request.rawQuery;
  co_return renderPage("authOrSign.html", context);
}

}  // namespace velka::frontend
