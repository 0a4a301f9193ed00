#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "server/db/db.hpp"
#include "server/db/tail_source.hpp"
#include "server/journal/journal.hpp"
#include "server/review/rules.hpp"

// The review of relying parties as the server runs: it is told of every
// call of the order API and every QR code opened, judges them by the
// Rules, and keeps the findings in the store. Noting costs the caller a
// lock and no wait; the findings ride along with the writer's next batch
// (see db::BatchTail), which also judges the orders whose time ran out and
// checks in the store the findings that hold only while an order is
// pending. The few orders that need that check are read by the writer,
// never on the order path.
namespace velka::review {

class Reviewer : public std::enable_shared_from_this<Reviewer>, public db::TailSource {
 public:
  // How long findings wait for others before the writer stores them, unless
  // kHoldAtMost wait: a client that breaks a rule with every order (a load
  // test that collects as fast as it can) then costs one write for many
  // orders, not one for every batch of the writer. Readers flush first, so
  // they never see the wait.
  static constexpr std::chrono::milliseconds kHold{250};
  static constexpr std::size_t kHoldAtMost = 1000;
  static std::shared_ptr<Reviewer> NewReviewer(db::Context& context,
                                               std::chrono::milliseconds hold = kHold);

  // A call of the order API as the journal has it, with the JSON object
  // it sent (empty when none) and its answer's body.
  void NoteCall(const journal::Call& call, const boost::json::object& asked,
                std::string_view answer);
  // A QR code opened on the app port; its CreatedAt is filled in here.
  // Returns the finding it made, if any: the order page learns of a
  // stale-qr from the order's timeline.
  std::optional<Finding> NoteQrOpening(QrOpening opening);
  // Completes once every observation noted before the call is judged and
  // its findings are stored, so that a reader after it sees them.
  boost::asio::awaitable<void> Flush();
  // The same for a plain thread, which it blocks: for a stop.
  void FlushNow();
  // Removes the client's findings and forgets its orders, so that its next
  // run starts a review of its own.
  boost::asio::awaitable<Error> Clear(std::string client);

 private:
  Reviewer(db::Context& context, std::chrono::milliseconds hold)
      : TailSource(context, "the review's last findings"), hold_(hold.count()) {}
  bool pending() override;
  // Judges what is due, checks the suspects and stores the findings.
  Error store(db::Tx& tx) override;
  // Under mutex_.
  void keep(std::vector<Suspect> suspects);

  std::mutex mutex_;  // guards rules_, changed_ and suspects_
  Rules rules_;
  // Findings made or restated since the last store, by order and rule: a
  // finding restated often is written once a batch.
  std::unordered_map<std::string, Finding> changed_;
  const int64_t hold_;        // ms
  int64_t changedSince_ = 0;  // when the oldest of changed_ was noted, ms
  std::vector<Suspect> suspects_;
};

// Whether the store agrees with the suspect: for a check, whether its
// order was (or is) pending as it says.
ErrorOr<bool> Holds(db::Tx& tx, const Suspect& suspect);

}  // namespace velka::review
