#include "server/signing/user_certificates.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "server/certificates_store.hpp"

namespace velka::signing {

namespace asio = boost::asio;

namespace {

constexpr size_t maxKnown = 4096;
const db::CertFilter userCaFilter{.Name = "user-ca", .Client = false, .Server = false, .CA = true};
const db::CertFilter ocspSignerFilter{.Name = "ocsp-signer"};

db::CertFilter userFilter(std::string_view personalNumber) {
  return {.Name = "user:" + std::string(personalNumber)};
}

// The authority in the transaction, made with the given pairs when missing.
ErrorOr<UserAuthority> loadOrStore(
    db::Tx& tx, const std::function<ErrorOr<server::SharedChainedKeyPair>()>& ca,
    const std::function<ErrorOr<server::SharedChainedKeyPair>(const server::UserCA&)>& signer) {
  auto storedCa = server::getOrCreateChainedKeyPairInDatabase(tx, userCaFilter, std::nullopt, ca);
  if (!storedCa) return storedCa.error().Wrap("could not get or create user CA");
  server::UserCA userCa{.CA = storedCa->ckp};
  auto storedSigner = server::getOrCreateChainedKeyPairInDatabase(
      tx, ocspSignerFilter, storedCa->id, [&] { return signer(userCa); });
  if (!storedSigner) return storedSigner.error().Wrap("could not get or create OCSP signer");
  return UserAuthority{.caId = storedCa->id, .ca = userCa, .ocspSigner = storedSigner->ckp};
}

// Runs make on the pool's thread and hands its result to the awaiting
// coroutine on that coroutine's own executor. A plain handler rather than a
// coroutine spawned on the pool: nothing is copied into a coroutine frame.
template <typename T, typename CompletionToken>
auto runOn(asio::thread_pool& pool, std::function<T()> make, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(T)>(
      [&pool](auto handler, std::function<T()> make) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), make = std::move(make),
                          work = std::move(work)]() mutable {
          T result = make();
          auto executor = work.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      token, std::move(make));
}

struct AuthorityPairs {
  server::UserCA ca;
  server::SharedChainedKeyPair signer;
};

// Shared pointers, which the completion machinery can default-construct.
using MadeAuthority = std::shared_ptr<ErrorOr<AuthorityPairs>>;
using MadeUser = std::shared_ptr<ErrorOr<server::SharedChainedKeyPair>>;

MadeAuthority makeAuthority() {
  auto ca = server::newUserCA("user-ca");
  if (!ca) return std::make_shared<ErrorOr<AuthorityPairs>>(ca.error());
  auto signer = ca->CreateOcspSigner();
  if (!signer) return std::make_shared<ErrorOr<AuthorityPairs>>(signer.error());
  AuthorityPairs pairs;
  pairs.ca = std::move(*ca);
  pairs.signer = std::move(*signer);
  return std::make_shared<ErrorOr<AuthorityPairs>>(std::move(pairs));
}

}  // namespace

UserCertificates::UserCertificates(db::Context& context) : context_(context) {}

UserCertificates::~UserCertificates() { keyMaker_.join(); }

Error UserCertificates::LoadOrCreate(db::Tx& tx) {
  auto authority = loadOrStore(
      tx,
      []() -> ErrorOr<server::SharedChainedKeyPair> {
        auto ca = server::newUserCA("user-ca");
        if (!ca) return ca.error();
        return ca->CA;
      },
      [](const server::UserCA& ca) { return ca.CreateOcspSigner(); });
  if (!authority) return authority.error();
  std::lock_guard lock(mutex_);
  authority_ = std::move(*authority);
  return Error{};
}

std::optional<UserAuthority> UserCertificates::Loaded() const {
  std::lock_guard lock(mutex_);
  return authority_;
}

asio::awaitable<Error> UserCertificates::MakeAuthority() {
  if (Loaded()) co_return Error{};

  std::function<MadeAuthority()> make = makeAuthority;
  MadeAuthority made =
      co_await runOn<MadeAuthority>(keyMaker_, std::move(make), asio::use_awaitable);
  if (!*made) co_return made->error();

  // Another caller may have stored an authority meanwhile: the stored one
  // wins, and these pairs are dropped.
  auto authority = std::make_shared<std::optional<UserAuthority>>();
  // Named, not a temporary in the co_await's arguments, which g++ 12
  // mishandles.
  db::WriteQuery store = [authority, made](db::Tx& tx) {
    const AuthorityPairs& pairs = **made;
    auto stored = loadOrStore(
        tx, [&] { return ErrorOr<server::SharedChainedKeyPair>(pairs.ca.CA); },
        [&](const server::UserCA&) { return ErrorOr<server::SharedChainedKeyPair>(pairs.signer); });
    if (!stored) return stored.error();
    *authority = std::move(*stored);
    return Error{};
  };
  Error err = co_await context_.Write(std::move(store), asio::use_awaitable);
  if (err) co_return err;
  std::lock_guard lock(mutex_);
  if (!authority_) authority_ = std::move(*authority);
  co_return Error{};
}

ErrorOr<std::optional<server::SharedChainedKeyPair>> UserCertificates::stored(
    const std::string& personalNumber) {
  auto tx = context_.BeginRO();
  auto found = server::getChainedKeyPairInDatabase(*tx, userFilter(personalNumber));
  tx->MustRollback();
  if (!found) return found.error();
  if (!*found) return std::optional<server::SharedChainedKeyPair>();
  return std::optional((*found)->ckp);
}

void UserCertificates::remember(const std::string& personalNumber,
                                server::SharedChainedKeyPair pair) {
  std::lock_guard lock(mutex_);
  if (known_.size() >= maxKnown) known_.clear();
  known_.insert_or_assign(personalNumber, std::move(pair));
}

asio::awaitable<ErrorOr<server::SharedChainedKeyPair>> UserCertificates::ForNumber(
    std::string personalNumber, std::string givenName, std::string surname) {
  server::SharedChainedKeyPair known;
  {
    std::lock_guard lock(mutex_);
    auto it = known_.find(personalNumber);
    if (it != known_.end()) known = it->second;
  }
  if (known) co_return known;
  auto found = stored(personalNumber);
  if (!found) co_return found.error();
  if (*found) {
    remember(personalNumber, **found);
    co_return **found;
  }

  Error madeAuthority = co_await MakeAuthority();
  if (madeAuthority) co_return madeAuthority;
  const std::optional<UserAuthority> authority = Loaded();
  const int64_t caId = authority->caId;
  const server::UserCA ca = authority->ca;
  std::function<MadeUser()> makeUser = [ca, personalNumber, givenName, surname] {
    return std::make_shared<ErrorOr<server::SharedChainedKeyPair>>(
        ca.CreateUser(personalNumber, givenName, surname));
  };
  MadeUser made = co_await runOn<MadeUser>(keyMaker_, std::move(makeUser), asio::use_awaitable);
  if (!*made) co_return made->error();

  // When another order of the number got there first, its certificate is
  // the number's and this one is dropped.
  auto result = std::make_shared<server::SharedChainedKeyPair>();
  const server::SharedChainedKeyPair pair = **made;
  db::WriteQuery store = [result, pair, caId, personalNumber](db::Tx& tx) {
    auto stored = server::getOrCreateChainedKeyPairInDatabase(
        tx, userFilter(personalNumber), caId,
        [&] { return ErrorOr<server::SharedChainedKeyPair>(pair); });
    if (!stored) return stored.error().Wrap("could not store user certificate");
    *result = stored->ckp;
    return Error{};
  };
  Error err = co_await context_.Write(std::move(store), asio::use_awaitable);
  if (err) co_return err;
  remember(personalNumber, *result);
  co_return *result;
}

}  // namespace velka::signing
