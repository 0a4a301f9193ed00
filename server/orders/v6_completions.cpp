/*
 * Produces the completion data of an order while signing as little as possible: signatures are
 * kept per order and OCSP responses per certificate for one second. Of makes sure the authority
 * exists, gets the user and signature from signedOrder and the status from ocspResponse, then
 * passes them to NewCompletionData. One mutex guards both maps and is held only while a map is
 * read or changed, never while signing or across a co_await. Two collects at the same moment may
 * therefore do the same work, and the later result replaces the earlier one.
 */
#include "server/orders/v6_completions.hpp"

#include "server/orders/user_names.hpp"
#include "server/orders/v6_completion.hpp"

namespace velka::orders::v6 {

namespace asio = boost::asio;

namespace {

// Applies to each map separately. A map that has reached this size is emptied before the next
// insert, so it never holds more than 4096 entries.
constexpr size_t kMaxSigned = 4096;

}  // namespace

std::string CompletionUserNumber(const db::OrderEvent& row) {
  std::string number = CompletionPersonalNumber(row.PersonalNumber.value_or(""));
  // Covers both a row without a number and a number of which nothing is left.
  if (number.empty()) number = kDefaultTestUser;
  return number;
}

Completions::Completions(db::Context& context,
                         std::shared_ptr<signing::UserCertificates> certificates)
    : context_(context), certificates_(std::move(certificates)) {}

// Returns null on a miss. The shared pointer is copied under the lock, so the entry stays alive
// for the caller even if remember clears the map meanwhile.
Completions::SharedSigned Completions::remembered(const std::string& orderRef) {
  std::lock_guard lock(mutex_);
  auto it = signed_.find(orderRef);
  return it == signed_.end() ? nullptr : it->second;
}

void Completions::remember(const std::string& orderRef, SharedSigned done) {
  std::lock_guard lock(mutex_);
  if (signed_.size() >= kMaxSigned) signed_.clear();
  signed_.insert_or_assign(orderRef, std::move(done));
}

ErrorOr<std::string> Completions::ocspResponse(const signing::UserCertificate& user,
                                               const signing::UserAuthority& authority) {
  {
    std::lock_guard lock(mutex_);
    auto it = vouched_.find(user.id);
    // A response made in second 100 is reused in second 100 and made again in 101.
    if (it != vouched_.end() && it->second.second == std::time(nullptr)) return it->second.response;
  }
  auto response = OcspResponse(CompletionSigners{
      .user = *user.pair, .userCA = *authority.ca.CA, .ocspSigner = *authority.ocspSigner});
  if (!response) return response.error();
  // Read after the response was made: it was produced in this second or the
  // one before, never after.
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex_);
  if (vouched_.size() >= kMaxSigned) vouched_.clear();
  vouched_.insert_or_assign(user.id, Vouched{.second = now, .response = *response});
  return response;
}

asio::awaitable<ErrorOr<Completions::SharedSigned>> Completions::signedOrder(
    const db::OrderEvent& row, const signing::UserAuthority& authority) {
  const std::string orderRef = row.OrderRef.value_or("");
  if (SharedSigned done = remembered(orderRef)) co_return done;

  const std::string number = CompletionUserNumber(row);
  // The read transaction is not kept beyond this statement, so it is not held open during the
  // co_await below.
  const UserNames names = NamesIn(*context_.BeginRO(), number);
  auto user = co_await certificates_->ForOrder(orderRef, number, names.givenName, names.surname);
  if (!user) co_return user.error();
  const CompletionSigners signers{
      .user = *(*user)->pair, .userCA = *authority.ca.CA, .ocspSigner = *authority.ocspSigner};
  auto signature = Signature(row, signers);
  if (!signature) co_return signature.error();
  // Reached only when both certificate and signature succeeded. A failure is not remembered, so
  // the next collect tries again.
  auto done = std::make_shared<const Signed>(Signed{.user = *user, .signature = *signature});
  remember(orderRef, done);
  co_return done;
}

// The row and option are taken by value so that they live in the coroutine's own frame.
// signedOrder can borrow the row by reference because this frame waits for it.
asio::awaitable<ErrorOr<CollectCompletionData>> Completions::Of(db::OrderEvent row,
                                                                db::OrderOption option) {
  // Must come before Loaded, whose result is dereferenced without a further check.
  Error madeAuthority = co_await certificates_->MakeAuthority();
  if (madeAuthority) co_return madeAuthority;
  const signing::UserAuthority authority = *certificates_->Loaded();
  auto done = co_await signedOrder(row, authority);
  if (!done) co_return done.error();
  const signing::UserCertificate& user = *(*done)->user;
  // The names and number of the certificate that signed: what the order
  // settled on, even when the number's names have changed since.
  UserNames names{.givenName = user.givenName, .surname = user.surname};
  names.name = names.givenName + " " + names.surname;
  auto ocsp = ocspResponse(user, authority);
  if (!ocsp) co_return ocsp.error();
  co_return NewCompletionData(row, option, user.personalNumber, std::move(names),
                              (*done)->signature, std::move(*ocsp));
}

}  // namespace velka::orders::v6
