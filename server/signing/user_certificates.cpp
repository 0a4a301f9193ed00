#include "server/signing/user_certificates.hpp"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/x509.h>

#include "server/certificates_store.hpp"

namespace velka::signing {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxKnown = 4096;
const db::CertFilter kUserCaFilter{.Name = "user-ca", .Client = false, .Server = false, .CA = true};
const db::CertFilter kOcspSignerFilter{.Name = "ocsp-signer"};
const db::CertFilter kUserKeyFilter{.Name = "user-key"};

struct AuthorityPairs {
  server::UserCA ca;
  server::SharedChainedKeyPair signer;
  server::SharedChainedKeyPair userKey;
};

// How loadOrStore makes what is missing: the signer is made for the CA in
// the store, whichever that is.
struct AuthorityMaker {
  std::function<ErrorOr<server::SharedChainedKeyPair>()> ca;
  std::function<ErrorOr<server::SharedChainedKeyPair>(const server::UserCA&)> signer;
  std::function<ErrorOr<server::SharedChainedKeyPair>()> userKey;
};

// The authority in the transaction, with what is missing of it made and
// stored.
ErrorOr<UserAuthority> loadOrStore(db::Tx& tx, const AuthorityMaker& make) {
  auto storedCa =
      server::getOrCreateChainedKeyPairInDatabase(tx, kUserCaFilter, std::nullopt, make.ca);
  if (!storedCa) return storedCa.error().Wrap("could not get or create user CA");
  server::UserCA userCa{.CA = storedCa->ckp};
  auto storedSigner = server::getOrCreateChainedKeyPairInDatabase(
      tx, kOcspSignerFilter, storedCa->id, [&] { return make.signer(userCa); });
  if (!storedSigner) return storedSigner.error().Wrap("could not get or create OCSP signer");
  // A store made before the users shared a key gets one now.
  auto storedKey =
      server::getOrCreateChainedKeyPairInDatabase(tx, kUserKeyFilter, storedCa->id, make.userKey);
  if (!storedKey) return storedKey.error().Wrap("could not get or create the users' key");
  return UserAuthority{.caId = storedCa->id,
                       .ca = std::move(userCa),
                       .ocspSigner = storedSigner->ckp,
                       .userKey = storedKey->ckp};
}

const AuthorityMaker kFreshAuthority{
    .ca = []() -> ErrorOr<server::SharedChainedKeyPair> {
      auto ca = server::newUserCA("user-ca");
      if (!ca) return ca.error();
      return ca->CA;
    },
    .signer = [](const server::UserCA& ca) { return ca.CreateOcspSigner(); },
    .userKey = [] { return server::newUserKey("user-key"); },
};

ErrorOr<AuthorityPairs> makeAuthorityPairs() {
  auto ca = server::newUserCA("user-ca");
  if (!ca) return ca.error();
  auto signer = ca->CreateOcspSigner();
  if (!signer) return signer.error();
  auto userKey = server::newUserKey("user-key");
  if (!userKey) return userKey.error();
  return AuthorityPairs{.ca = std::move(*ca), .signer = std::move(*signer), .userKey = *userKey};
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

// A shared pointer, which the completion machinery can default-construct.
using MadeAuthority = std::shared_ptr<ErrorOr<AuthorityPairs>>;

bool carries(const UserCertificate& certificate, std::string_view givenName,
             std::string_view surname) {
  return certificate.givenName == givenName && certificate.surname == surname;
}

}  // namespace

ErrorOr<SharedUserCertificate> ToUserCertificate(const db::UserCert& row,
                                                 const server::SharedPrivateKey& userKey) {
  auto cert = server::ParseCertificatePEM(row.CertPEM);
  if (!cert) return cert.error().Wrap("could not parse user certificate");
  return std::make_shared<const UserCertificate>(
      UserCertificate{.id = row.UserCertId,
                      .personalNumber = row.PersonalNumber,
                      .givenName = row.GivenName,
                      .surname = row.Surname,
                      .pair = std::make_shared<const server::ChainedKeyPair>(server::ChainedKeyPair{
                          .PrivateKey = userKey, .Cert = std::move(*cert)})});
}

UserCertificates::UserCertificates(db::Context& context) : context_(context) {}

UserCertificates::~UserCertificates() { keyMaker_.join(); }

Error UserCertificates::LoadOrCreate(db::Tx& tx) {
  auto authority = loadOrStore(tx, kFreshAuthority);
  if (!authority) return authority.error();
  std::lock_guard lock(mutex_);
  authority_ = std::move(*authority);
  return Error{};
}

std::optional<UserAuthority> UserCertificates::Loaded() const {
  std::lock_guard lock(mutex_);
  return authority_;
}

ErrorOr<bool> UserCertificates::loadStored() {
  auto tx = context_.BeginRO();
  std::optional<server::chainedKeyPairInDatabase> found[3];
  const db::CertFilter* filters[3] = {&kUserCaFilter, &kOcspSignerFilter, &kUserKeyFilter};
  for (int i = 0; i < 3; ++i) {
    auto stored = server::getChainedKeyPairInDatabase(*tx, *filters[i]);
    if (!stored) return stored.error();
    if (!*stored) return false;
    found[i] = std::move(*stored);
  }
  std::lock_guard lock(mutex_);
  if (!authority_) {
    authority_ = UserAuthority{.caId = found[0]->id,
                               .ca = server::UserCA{.CA = found[0]->ckp},
                               .ocspSigner = found[1]->ckp,
                               .userKey = found[2]->ckp};
  }
  return true;
}

asio::awaitable<Error> UserCertificates::MakeAuthority() {
  if (Loaded()) co_return Error{};
  // Another run may have made it.
  auto stored = loadStored();
  if (!stored) co_return stored.error();
  if (*stored) co_return Error{};

  std::function<MadeAuthority()> make = [] {
    return std::make_shared<ErrorOr<AuthorityPairs>>(makeAuthorityPairs());
  };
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
    AuthorityMaker premade{
        .ca = [&] { return ErrorOr<server::SharedChainedKeyPair>(pairs.ca.CA); },
        .signer = [&](const server::UserCA& ca) -> ErrorOr<server::SharedChainedKeyPair> {
          // The stored pairs come back parsed anew: the CA is compared by
          // its certificate. One made for another CA is of no use.
          if (X509_cmp(ca.CA->Cert.get(), pairs.ca.CA->Cert.get()) == 0) return pairs.signer;
          return ca.CreateOcspSigner();
        },
        .userKey = [&] { return ErrorOr<server::SharedChainedKeyPair>(pairs.userKey); },
    };
    auto stored = loadOrStore(tx, premade);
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

ErrorOr<std::optional<SharedUserCertificate>> UserCertificates::signerOf(
    const std::string& orderRef) {
  auto row = context_.BeginRO()->OrderUserCert(orderRef);
  if (!row) return row.error();
  if (!*row) return std::optional<SharedUserCertificate>();
  auto certificate = ToUserCertificate(**row, Loaded()->userKey->PrivateKey);
  if (!certificate) return certificate.error();
  return std::optional(*certificate);
}

ErrorOr<SharedUserCertificate> UserCertificates::newestOf(const std::string& personalNumber) {
  {
    std::lock_guard lock(mutex_);
    auto it = newest_.find(personalNumber);
    if (it != newest_.end()) return it->second;
  }
  auto row = context_.BeginRO()->LastUserCert(personalNumber);
  if (!row) return row.error();
  if (!*row) return SharedUserCertificate();
  auto certificate = ToUserCertificate(**row, Loaded()->userKey->PrivateKey);
  if (!certificate) return certificate.error();
  remember(*certificate);
  return *certificate;
}

void UserCertificates::remember(SharedUserCertificate certificate) {
  std::lock_guard lock(mutex_);
  auto it = newest_.find(certificate->personalNumber);
  // A certificate read before a newer one was stored never replaces it.
  if (it != newest_.end() && it->second->id >= certificate->id) return;
  if (it == newest_.end() && newest_.size() >= kMaxKnown) newest_.clear();
  newest_.insert_or_assign(certificate->personalNumber, std::move(certificate));
}

asio::awaitable<ErrorOr<SharedUserCertificate>> UserCertificates::ForOrder(
    std::string orderRef, std::string personalNumber, std::string givenName, std::string surname) {
  Error madeAuthority = co_await MakeAuthority();
  if (madeAuthority) co_return madeAuthority;
  const UserAuthority authority = *Loaded();

  auto signer = signerOf(orderRef);
  if (!signer) co_return signer.error();
  if (*signer) co_return **signer;

  auto newest = newestOf(personalNumber);
  if (!newest) co_return newest.error();
  // The certificate to offer, issued here when the number has none with
  // these names: one signature with the CA's key, on this thread.
  SharedUserCertificate offered = *newest;
  std::string issuedPEM;
  if (!offered || !carries(*offered, givenName, surname)) {
    auto issued = authority.ca.CreateUser(*authority.userKey, personalNumber, givenName, surname);
    if (!issued) co_return issued.error().Wrap("could not issue user certificate");
    issuedPEM = server::ToCertificatePEM(*(*issued)->Cert);
    if (issuedPEM.empty()) co_return Error("could not encode user certificate");
    offered =
        std::make_shared<const UserCertificate>(UserCertificate{.personalNumber = personalNumber,
                                                                .givenName = givenName,
                                                                .surname = surname,
                                                                .pair = *issued});
  }

  // The write decides: another collect of the order may have chosen its
  // certificate meanwhile, and another order of the number may have
  // stored one with these names, which is then taken instead of the new one.
  struct Chosen {
    std::optional<db::UserCert> stored;  // a row chosen by someone else
    bool storedIsNewest = false;         // that row is the number's newest
    int64_t offeredId = 0;               // the offered certificate's row
  };
  auto chosen = std::make_shared<Chosen>();
  db::WriteQuery store = [chosen, offered, issuedPEM, orderRef](db::Tx& tx) -> Error {
    auto pinned = tx.OrderUserCert(orderRef);
    if (!pinned) return pinned.error();
    if (*pinned) {
      chosen->stored = std::move(*pinned);
      return Error{};
    }
    int64_t id = offered->id;
    if (id == 0) {
      auto last = tx.LastUserCert(offered->personalNumber);
      if (!last) return last.error();
      if (*last && (*last)->GivenName == offered->givenName &&
          (*last)->Surname == offered->surname) {
        chosen->stored = std::move(*last);
        chosen->storedIsNewest = true;
        id = chosen->stored->UserCertId;
      } else {
        auto inserted = tx.InsertUserCert({.PersonalNumber = offered->personalNumber,
                                           .GivenName = offered->givenName,
                                           .Surname = offered->surname,
                                           .CertPEM = issuedPEM});
        if (!inserted) return inserted.error();
        id = *inserted;
      }
    }
    chosen->offeredId = id;
    return tx.InsertOrderUserCert(orderRef, id);
  };
  Error err = co_await context_.Write(std::move(store), asio::use_awaitable);
  if (err) co_return err.Wrap("could not store the order's user certificate");

  if (chosen->stored) {
    auto certificate = ToUserCertificate(*chosen->stored, authority.userKey->PrivateKey);
    if (!certificate) co_return certificate.error();
    if (chosen->storedIsNewest) remember(*certificate);
    co_return *certificate;
  }
  if (offered->id == 0) {
    UserCertificate stored = *offered;
    stored.id = chosen->offeredId;
    offered = std::make_shared<const UserCertificate>(std::move(stored));
  }
  remember(offered);
  co_return offered;
}

}  // namespace velka::signing
