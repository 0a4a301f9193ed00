#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.hpp"
#include "platform/http/router.hpp"
#include "server/db/db.hpp"
#include "server/internal/random.hpp"
#include "server/journal/journal.hpp"
#include "server/orders/scenario_runner.hpp"
#include "server/orders/user_names.hpp"
#include "server/orders/v6_hint_code.hpp"
#include "server/review/reviewer.hpp"
#include "server/signing/user_certificates.hpp"
#include "server/timeline/recorder.hpp"

// The relying party's side of the server: the order API on the TLS port, and
// the operations that move an order on when a tester plays the end user.
namespace velka::orders {

namespace v6 {
class Completions;
}

struct PingClient {
  std::string CommonName;
};

struct PingResponseBody {
  bool Pong = false;
  std::optional<PingClient> Client;
};

// Finds an order's last row in a read-only transaction.
using OrderQuery = std::function<ErrorOr<std::optional<db::OrderEvent>>(db::Tx&)>;

class Orders : public std::enable_shared_from_this<Orders> {
 public:
  static std::shared_ptr<Orders> NewOrders(db::Context& context);
  // Stops the timers' thread first.
  ~Orders();

  void SetSelfUrl(std::string url);
  std::string GetSelfUrl() const;

  // The order API's routes; every method is served the same way.
  std::shared_ptr<http::Router> NewServeMux();

  // Binds the personal number to the order of the autostart token, unless
  // the order already has one or the number is empty. Returns whether it
  // was bound and the order's personal number afterwards ("" when none).
  boost::asio::awaitable<std::pair<bool, std::string>> Bind(std::string autoStartToken,
                                                            std::string personalNumber);
  // Finalizes a pending order as complete. An unknown or finished order is
  // left alone. Always true.
  boost::asio::awaitable<bool> SetComplete(std::string orderRef);
  // Finalizes a pending order as failed with the hint code.
  boost::asio::awaitable<void> SetFailed(std::string orderRef, std::string hintCode);
  // What the tester's final value did to the order: "complete" completes a
  // pending order, "cancel" and "timeout" fail it with "userCancel" and
  // "expiredTransaction". Nothing is stored unless it is finished now.
  enum class TesterOutcome { finished, unknownOrder, unknownFinal, alreadyFinished };
  boost::asio::awaitable<TesterOutcome> FinishAsTester(std::string orderRef, std::string final);
  // Runs the query in a read-only transaction and returns the order it
  // finds, none, or why the row is not a usable order.
  ErrorOr<std::optional<db::OrderEvent>> OrderRefBy(const OrderQuery& query);

  boost::asio::awaitable<http::Response> authOrSignHandler(http::Request& request);
  boost::asio::awaitable<http::Response> collectHandler(http::Request& request);
  // Fails a pending order with "userCancel" for its relying party; answers {}.
  boost::asio::awaitable<http::Response> cancelHandler(http::Request& request);

  // API v6.0: the same orders, with its own bodies, checks and JSON errors.
  // flow is "auth" or "sign".
  boost::asio::awaitable<http::Response> authOrSignV6Handler(http::Request& request,
                                                             std::string flow);
  boost::asio::awaitable<http::Response> phoneV6Handler(http::Request& request, std::string flow);
  boost::asio::awaitable<http::Response> collectV6Handler(http::Request& request);
  boost::asio::awaitable<http::Response> cancelV6Handler(http::Request& request);

  // The user certificates that sign completed v6.0 orders; set during
  // start-up only. Without it the orders keep their own, which makes its
  // authority the first time an order completes.
  void SetUserCertificates(std::shared_ptr<signing::UserCertificates> certificates);

  // What scenarios do to these orders: their bindings, steps, lifetimes and
  // timers, and the gate of every call of the order API.
  const std::shared_ptr<ScenarioRunner>& Scenarios() const { return scenarios_; }
  // The calls the order API's routes answered, newest kept.
  const std::shared_ptr<journal::Journal>& Journal() const { return journal_; }
  // The timeline entries noted outside an order's own writes: its calls,
  // and the tester opening it.
  const std::shared_ptr<timeline::Recorder>& Timeline() const { return timeline_; }
  // What the relying parties do that the guidelines advise against.
  const std::shared_ptr<review::Reviewer>& Review() const { return review_; }

 private:
  explicit Orders(db::Context& context);

  // Decides, inside the write that would finalize the order, whether its last
  // row is finalized; it may add rows of its own to that write.
  using FinalizeGuard = std::function<ErrorOr<bool>(db::Tx&, const db::OrderEvent& last)>;
  enum class CancelOutcome { cancelled, unknown, alreadyCancelled, finished };

  // How a collect sees an order: v6.0 also reads the order's options (a
  // cancelled order is gone to it) and, for a pending order, where the
  // simulated app is with it.
  enum class CollectView { v5_1, v6_0 };
  enum class CollectOutcome { unknown, cancelled, inconsistent, collected };
  struct Collected {
    CollectOutcome outcome = CollectOutcome::unknown;
    db::OrderEvent row;                       // the order's last row before the collect
    db::OrderOption option;                   // its options, read for v6.0 only
    std::optional<v6::PendingOrder> pending;  // v6.0, a pending order
    // A "pc" order, to be completed once the answer is written.
    bool autoComplete = false;
    // The hint code of the scripted step the collect answered.
    std::optional<std::string> scriptedHintCode;
    // The hint code the answer carries: the scripted step's, where the app
    // is with a pending v6.0 order, or a failed order's.
    std::optional<std::string> hintCode;
    // The "order.collected" row the collect stored.
    int64_t collectedRowId = 0;
  };

  // Velka's robots: an order that completes as soon as it is stored, and
  // one that completes right after a pending collect.
  bool completesAtCreation(const db::OrderEvent& order) const;
  bool completesAtPendingCollect(const db::OrderEvent& order) const;

  // Appends an "order.finalized" copy of the pending order's last row with
  // the state and the hint code (none: no hint code). A guard may refuse
  // first; an order that is no longer pending is refused after it.
  enum class FinalizeOutcome { finalized, unknown, refused, finished };
  boost::asio::awaitable<FinalizeOutcome> finalize(const std::string& orderRef, std::string state,
                                                   std::optional<std::string> hintCode,
                                                   FinalizeGuard guard = nullptr,
                                                   std::string_view by = {});
  // SetFailed, unless the guard refuses: true when the order failed. With
  // by, the order's timeline notes the finalize and who did it; without,
  // the call that caused it is the entry.
  boost::asio::awaitable<bool> failIf(std::string orderRef, std::string hintCode,
                                      FinalizeGuard guard, std::string_view by = {});
  // Fails a pending order with "userCancel" and marks it cancelled by its
  // relying party, in one write.
  boost::asio::awaitable<CancelOutcome> cancel(std::string orderRef);
  // Stores a new order of API v6.0 with its options and its timeline's
  // note, and returns its tokens. When the order's personal number has
  // pending orders, stores nothing, fails those with "cancelled" and returns
  // none.
  boost::asio::awaitable<std::optional<internal::OrderTokens>> createV6(db::OrderEvent row,
                                                                        db::OrderOption option,
                                                                        std::string note);
  // Reads the order's last row and, unless the outcome says otherwise,
  // stores its "order.collected" copy, in one write.
  boost::asio::awaitable<Collected> collect(std::string orderRef, CollectView view);
  // The answer's hint code, worked out inside the collect's write so that
  // the row it stores keeps what the collect answered.
  static std::optional<std::string> answeredHintCode(const Collected& collected, CollectView view);
  // A collect whose answer turned into a refusal after its write keeps no
  // note of an answer it did not give; the refusal is its entry.
  void unnoteCollect(const Collected& collected);
  // Completes a "pc" order once the collect's answer has been written.
  void completeAfterAnswer(http::Response& response, const Collected& collected);
  boost::asio::awaitable<void> completeCollected(std::string orderRef);

  // The names of the order's user in v5.1's completion data.
  UserNames namesFor(const db::OrderEvent& row);

  db::Context& dbContext_;
  std::shared_ptr<ScenarioRunner> scenarios_;
  std::shared_ptr<timeline::Recorder> timeline_;
  std::shared_ptr<review::Reviewer> review_;
  std::shared_ptr<journal::Journal> journal_ = std::make_shared<journal::Journal>();
  // The completion data of complete v6.0 orders, signed by their users.
  std::shared_ptr<v6::Completions> completions_;
  std::string selfURL_;
};

// Answers {"pong":true,"client":{"commonName":NAME}} and a line feed, the
// name taken from the caller's client certificate.
boost::asio::awaitable<http::Response> pingHandler(http::Request& request);

}  // namespace velka::orders
