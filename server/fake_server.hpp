#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/server.hpp"
#include "server/certificates.hpp"
#include "server/certificates_store.hpp"
#include "server/db/db.hpp"
#include "server/frontend/frontend.hpp"
#include "server/messaging/messenger.hpp"
#include "server/orders/orders.hpp"
#include "server/signing/user_certificates.hpp"

// Everything one run of the server needs: the database context, the event
// routing, the certificate authorities with this run's server certificate,
// and the two listeners.
namespace velka::server {

struct serverCertificates {
  int64_t caId = 0;
  ServerCA ca;
  std::vector<chainedKeyPairInDatabase> chain;  // this run's server certificate, id -1
};

struct clientCertificates {
  int64_t caId = 0;
  ClientCA ca;
};

class StartedSession;

class Session {
 public:
  // Migrates the database and, in one transaction, loads or makes the
  // certificate authorities (server, client, users with their OCSP signer)
  // and the "default" client certificate and issues
  // this run's server certificate. Failures that the start cannot recover
  // from end the process; the server certificate's failure is returned.
  static ErrorOr<std::unique_ptr<Session>> NewSessionCustomDomain(
      std::shared_ptr<db::Handle> readWrite, std::shared_ptr<db::Handle> readOnly,
      const std::optional<std::string>& customDomain);

  // What a start may change of the defaults.
  struct StartOptions {
    std::optional<std::string> appURL;
    std::optional<std::string> customURL;
    std::optional<std::string> apiURL;
    // A pending order older than this expires by itself.
    std::optional<std::chrono::milliseconds> orderLifetime;
    // Where the web service and the order API listen; port 0 takes a free
    // one. The URLs name the ports taken.
    http::ListenAddress appAddress{.port = 6080};
    http::ListenAddress apiAddress{.port = 6081};
  };

  // Opens the order API over mutual TLS (6081) and the web service with the
  // downloads (6080) and serves both. A port that cannot be opened, or a
  // failed read of the "default" client certificate or of what the store
  // says is waiting, ends the process.
  std::unique_ptr<StartedSession> Start(const StartOptions& options);

  // The stored client key pair of that name, read in a read-only transaction.
  ErrorOr<SharedChainedKeyPair> getClientChainedKeyPair(std::string_view name) const;

  db::Context& context() const { return *dbContext_; }

 private:
  Session() = default;

  struct Listening {
    std::shared_ptr<http::Listener> listener;
    std::string selfURL;
  };
  // Binds the port at once, so that it is taken before anything is served.
  ErrorOr<Listening> realServer(http::Server& server, const http::ListenAddress& address,
                                std::shared_ptr<const http::Router> router, bool tls);

  serverCertificates serverCertificates_;
  clientCertificates clientCertificates_;
  std::shared_ptr<messaging::Messenger> messenger_;
  std::unique_ptr<db::Context> dbContext_;
  std::shared_ptr<signing::UserCertificates> userCertificates_;
  http::TlsSettings tlsConfig_;
};

class StartedSession {
 public:
  std::shared_ptr<orders::Orders> Orders;
  std::shared_ptr<frontend::App> app;
  std::string OrderServerURL;
  std::string AppURL;
  // The ports the two services listen on: those asked for, or the ones the
  // system gave for port 0.
  uint16_t OrderServerPort = 0;
  uint16_t AppPort = 0;

  const Session& session() const { return *session_; }

 private:
  friend class Session;
  std::unique_ptr<http::Server> server_;
  Session* session_ = nullptr;
};

}  // namespace velka::server
