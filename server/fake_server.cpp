/*
 * Prepares a session and then starts its two services. NewSessionCustomDomain migrates the
 * database and gathers the certificates; Start uses them to wire up the order API and the web
 * service, open their ports and begin serving. The order inside Start matters: the ports give the
 * default URLs, the URLs complete the download sources, and only then may requests be served. The
 * StartedSession and the download routes point back at the Session, which must outlive them.
 */
#include "server/fake_server.hpp"

#include <fmt/core.h>

#include "platform/log/log.hpp"
#include "server/apps/apps.hpp"
#include "server/downloads.hpp"

namespace velka::server {
namespace {

// A few threads serve every connection of both ports.
constexpr int kServerThreads = 2;

}  // namespace

ErrorOr<std::unique_ptr<Session>> Session::NewSessionCustomDomain(
    std::shared_ptr<db::Handle> readWrite, std::shared_ptr<db::Handle> readOnly,
    const std::optional<std::string>& customDomain) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Session> session(new Session());
  // Made before the database context because the context's callback attaches it. The callback
  // holds its own shared pointer and does not depend on the session.
  session->messenger_ = messaging::Messenger::NewMessenger();
  session->dbContext_ =
      db::Context::NewContext(std::move(readWrite), std::move(readOnly),
                              [messenger = session->messenger_](db::Context& context) {
                                return messenger->AttachDatabase(context);
                              });

  log::Print("migrating database");
  // Goes through the writer thread and returns only once committed, so the tables exist when the
  // transaction below looks for certificates.
  session->dbContext_->MustWrite([](db::Tx& tx) { return tx.Migrate(); });

  // The certificates are loaded or made in one transaction of this thread,
  // committed only when all of them are in place.
  auto tx = session->dbContext_->Begin();

  // The CAs pass no parent id, while the "default" client certificate further down passes the id
  // of its CA. The closure unwraps the new CA to the bare key pair that the store works with.
  auto serverCA = getOrCreateChainedKeyPairInDatabase(
      *tx, {.Name = "server-ca", .Client = false, .Server = true, .CA = true}, std::nullopt,
      []() -> ErrorOr<SharedChainedKeyPair> {
        auto ca = newServerCA("server-ca");
        if (!ca) return ca.error();
        return ca->CA;
      });
  // Ends the process, so the code below may use serverCA without another check.
  if (!serverCA) log::Fatalf("could not get or create server CA: {}", serverCA.error().message());

  auto clientCA = getOrCreateChainedKeyPairInDatabase(
      *tx, {.Name = "client-ca", .Client = true, .Server = false, .CA = true}, std::nullopt,
      []() -> ErrorOr<SharedChainedKeyPair> {
        auto ca = newClientCA("client-ca");
        if (!ca) return ca.error();
        return ca->CA;
      });
  if (!clientCA) log::Fatalf("could not get or create client CA: {}", clientCA.error().message());

  const ServerCA storedServerCA{.CA = serverCA->ckp};
  // Issued at each start and not written to the store, hence the id of -1 below. From here on some
  // failures are returned instead of ending the process; such a return never reaches MustCommit.
  auto serverCertificate = storedServerCA.CreateCustomDomain(customDomain);
  if (!serverCertificate) return serverCertificate.error();

  auto credential = ToTLSCertificate(**serverCertificate);
  if (!credential) return credential.error();
  // A client certificate is required and must verify against the client CA
  // alone; no application protocol but HTTP/1.1 is spoken.
  session->tlsConfig_ = http::TlsSettings{
      .certificatePEM = credential->CertificateChainPEM,
      .privateKeyPEM = credential->PrivateKeyPEM,
      .clientCAsPEM = ToCertificatePEM(*clientCA->ckp->Cert),
  };

  session->serverCertificates_ = serverCertificates{
      .caId = serverCA->id,
      .ca = storedServerCA,
      .chain = {chainedKeyPairInDatabase{.id = -1, .ckp = *serverCertificate}},
  };
  session->clientCertificates_ = clientCertificates{
      .caId = clientCA->id,
      .ca = ClientCA{.CA = clientCA->ckp},
  };

  // Refers to the session's member, so clientCertificates_ must be assigned before this line; its
  // caId is used in the call below as well.
  const ClientCA& issuer = session->clientCertificates_.ca;
  auto defaultClient = getOrCreateChainedKeyPairInDatabase(
      *tx, {.Name = "default", .Client = true, .Server = false, .CA = false},
      session->clientCertificates_.caId, [&issuer]() { return issuer.Create("default"); });
  if (!defaultClient) return defaultClient.error();

  session->userCertificates_ = std::make_shared<signing::UserCertificates>(*session->dbContext_);
  // Takes the open transaction, so that the user CA is committed together with the other
  // certificates.
  if (Error err = session->userCertificates_->LoadOrCreate(*tx)) {
    log::Fatalf("could not get or create user CA: {}", err.message());
  }

  tx->MustCommit();
  return session;
}

// The URL is built from the port the listener reports, not the one asked for: port 0 with tls,
// when the system gives 50123, yields https on localhost:50123. It names localhost whatever the
// address, which is why Start lets the options replace it.
ErrorOr<Session::Listening> Session::realServer(http::Server& server,
                                                const http::ListenAddress& address,
                                                std::shared_ptr<const http::Router> router,
                                                bool tls) {
  // Left empty, the settings make the listener speak plain HTTP.
  std::optional<http::TlsSettings> settings;
  if (tls) settings = tlsConfig_;
  auto listener = server.Listen(address, std::move(router), std::move(settings));
  if (!listener) return listener.error();
  return Listening{
      .listener = *listener,
      .selfURL = fmt::format("{}://localhost:{}", tls ? "https" : "http", (*listener)->Port()),
  };
}

std::unique_ptr<StartedSession> Session::Start(const StartOptions& options) {
  // These names bind by position, not by name. The first three members have the same type, so
  // reordering them in StartOptions would still compile and silently swap the URLs.
  const auto& [appURL, customURL, apiURL, orderLifetime, appAddress, apiAddress] = options;
  auto started = std::make_unique<StartedSession>();
  started->session_ = this;
  started->server_ = std::make_unique<http::Server>(kServerThreads);

  // Every receiver of events is in place, and every route of both ports,
  // before a request can arrive.
  messenger_->AttachApps(apps::Apps::NewApps());
  // Orders come first because the frontend app is built on them.
  started->Orders = orders::Orders::NewOrders(*dbContext_);
  started->Orders->Scenarios()->SetOrderLifetime(orderLifetime);
  started->Orders->SetUserCertificates(userCertificates_);
  started->app = frontend::App::NewApp(*dbContext_, started->Orders);
  messenger_->AttachFrontendApp(started->app);
  auto appRouter = started->app->NewServeMux();
  // The router goes to its listener before the ports, and with them the
  // URLs, are known: the routes share the sources, filled in below before
  // anything is served.
  auto downloads = std::make_shared<DownloadSources>();
  AddDownloadRoutes(*appRouter, downloads);

  auto orderServer =
      realServer(*started->server_, apiAddress, started->Orders->NewServeMux(), true);
  if (!orderServer) log::Fatalf("could not start order server: {}", orderServer.error().message());
  started->Orders->SetSelfUrl(orderServer->selfURL);
  started->OrderServerPort = orderServer->listener->Port();

  auto appServer = realServer(*started->server_, appAddress, std::move(appRouter), false);
  if (!appServer) log::Fatalf("could not start app server: {}", appServer.error().message());
  started->app->SetSelfUrl(appServer->selfURL);
  started->AppPort = appServer->listener->Port();
  started->app->SetCustomURL(customURL);

  // Given URLs replace the localhost ones set above, so this must come after both ports are open
  // and before the URLs are read back. The port fields keep the ports really taken.
  if (appURL) started->app->SetSelfUrl(*appURL);
  if (apiURL) started->Orders->SetSelfUrl(*apiURL);
  started->OrderServerURL = started->Orders->GetSelfUrl();
  started->AppURL = started->app->GetSelfUrl();

  *downloads = DownloadSources{
      .client = [this] { return getClientChainedKeyPair("default"); },
      .serverCA = serverCertificates_.ca.CA,
      .userCertificates = userCertificates_,
      .apiURL = started->OrderServerURL,
      .appURL = started->AppURL,
      .customURL = started->app->GetCustomURL(),
  };

  if (Error err = started->app->Run()) log::Fatal(err.message());
  if (Error err = started->Orders->Scenarios()->StartTimers()) {
    log::Fatal(err.Wrap("could not read the orders waiting for time").message());
  }
  // From here the server's threads read the routes and the download sources without a lock, so
  // both must be complete by now.
  started->server_->Start();
  return started;
}

// Also runs for each download that needs the client pair. The attributes must match those
// NewSessionCustomDomain stores "default" under, or the lookup misses it. The read-only
// transaction is a temporary that lasts until the lookup has returned.
ErrorOr<SharedChainedKeyPair> Session::getClientChainedKeyPair(std::string_view name) const {
  auto found = getChainedKeyPairInDatabase(
      *dbContext_->BeginRO(),
      {.Name = std::string(name), .Client = true, .Server = false, .CA = false});
  if (!found) return found.error();
  // The read worked but found no such certificate; callers get an error and never a null pair.
  if (!*found) return Error(fmt::format("no client certificate named \"{}\"", name));
  return (*found)->ckp;
}

}  // namespace velka::server
