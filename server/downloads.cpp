/*
 * Answers the download routes with PEM files, a PKCS #12 file, JSON and a zip, built anew for each
 * request from one shared DownloadSources. AddDownloadRoutes ties each handler to those sources,
 * and runAtOnce wraps the plain function in the coroutine that the router is given. Handlers that
 * need the client's key pair call sources.client() themselves and turn a failed read into a 500.
 * The sources may still be empty when the routes are added, but must be filled in before the first
 * request.
 */
#include "server/downloads.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "platform/json/encode.hpp"
#include "platform/zip/zip.hpp"
#include "server/signing/user_certificates.hpp"

namespace velka::server {
namespace {

struct ConfigJson {
  std::string apiUrl;
  std::string appUrl;
  std::string qrDataPrefix;
  std::optional<std::string> customUrl;
  bool skipPersonal = true;
};

struct ManifestEntry {
  std::string Path;
  std::string URL;
};

struct Manifest {
  std::vector<ManifestEntry> config;
};

struct DownloadPingBody {
  bool Pong = true;
};

}  // namespace
}  // namespace velka::server

// The unnamed namespace is closed above and reopened below because a specialization of
// velka::json::Describe cannot be declared inside velka::server. Each one must also come before
// the first Encode of its type.
template <>
struct velka::json::Describe<velka::server::ConfigJson> {
  using C = velka::server::ConfigJson;
  // The strings are the names clients see, so a C++ member can be renamed freely but a string
  // cannot. Only customUrl, the one optional member, is marked kOmitEmpty.
  static constexpr auto members = std::tuple{
      Member("apiUrl", &C::apiUrl), Member("appUrl", &C::appUrl),
      Member("qrDataPrefix", &C::qrDataPrefix), Member("customUrl", &C::customUrl, kOmitEmpty),
      Member("skipPersonal", &C::skipPersonal)};
};

template <>
struct velka::json::Describe<velka::server::ManifestEntry> {
  using E = velka::server::ManifestEntry;
  static constexpr auto members = std::tuple{Member("path", &E::Path), Member("url", &E::URL)};
};

template <>
struct velka::json::Describe<velka::server::Manifest> {
  static constexpr auto members = std::tuple{Member("config", &velka::server::Manifest::config)};
};

template <>
struct velka::json::Describe<velka::server::DownloadPingBody> {
  static constexpr auto members =
      std::tuple{Member("pong", &velka::server::DownloadPingBody::Pong)};
};

namespace velka::server {
namespace {

http::Response ok(std::string contentType, std::string body) {
  http::Response response;
  if (!contentType.empty()) response.Set("Content-Type", std::move(contentType));
  response.body = std::move(body);
  return response;
}

http::Response failed(const Error& err) { return http::TextError(500, err.message()); }

// The downloads need no waiting, so each runs to completion when called.
boost::asio::awaitable<http::Response> runAtOnce(
    std::function<http::Response(const DownloadSources&, const http::Request&)> handler,
    std::shared_ptr<const DownloadSources> sources, http::Request& request) {
  // The coroutine frame holds its own copies of the handler and the shared pointer. The request is
  // only referred to, so it must outlive the coroutine.
  co_return handler(*sources, request);
}

}  // namespace

// Shared by the config.json route and the zip, so both hand out the same text. The prefix is
// appURL plus one slash: an appURL ending in ":6080" gives a prefix ending in ":6080/".
ErrorOr<std::string> configJson(const DownloadSources& sources) {
  return json::Encode(ConfigJson{
      .apiUrl = sources.apiURL,
      .appUrl = sources.appURL,
      .qrDataPrefix = fmt::format("{}/", sources.appURL),
      .customUrl = sources.customURL,
      .skipPersonal = true,
  });
}

http::Response pingHandler(const DownloadSources&, const http::Request&) {
  return ok("application/json", json::Encode(DownloadPingBody{}) + "\n");
}

// The key pair is read before the query is looked at, so a failed read answers 500 even where the
// query alone would have earned a 400.
http::Response clientP12Handler(const DownloadSources& sources, const http::Request& request) {
  auto read = sources.client();
  if (!read) return failed(read.error());
  // `read` keeps the shared pair alive, so this reference holds until the handler returns.
  const ChainedKeyPair& client = **read;
  const std::string passphrase = request.Query("passphrase");
  // Nothing to encrypt with: say so rather than hand out an empty file.
  if (passphrase.empty()) return http::TextError(400, "passphrase required");
  // Without a profile the file is the legacy one that older tools expect.
  const std::string profile = request.Query("profile");
  // The names are compared exactly: "Modern" is refused with a 400, not taken for "modern".
  if (!profile.empty() && profile != "modern" && profile != "legacy") {
    return http::TextError(400, "unknown profile \"" + profile + "\": use modern or legacy");
  }
  // Only "modern" takes the first branch; after the check above, what is left is "legacy" or no
  // profile, and both get ToP12.
  auto p12 = profile == "modern" ? ToModernP12(passphrase, *client.PrivateKey, *client.Cert)
                                 : ToP12(passphrase, *client.PrivateKey, *client.Cert);
  if (!p12) return failed(p12.error());
  return ok("application/octet-stream", std::move(*p12));
}

http::Response clientKeyHandler(const DownloadSources& sources, const http::Request&) {
  auto read = sources.client();
  if (!read) return failed(read.error());
  const ChainedKeyPair& client = **read;
  auto pem = ToPrivateKeyPEM(*client.PrivateKey);
  if (!pem) return failed(pem.error());
  return ok("text/plain", std::move(*pem));
}

http::Response clientCertHandler(const DownloadSources& sources, const http::Request&) {
  auto read = sources.client();
  if (!read) return failed(read.error());
  const ChainedKeyPair& client = **read;
  return ok("text/plain", ToCertificatePEM(*client.Cert));
}

// Hands out the CA's certificate, not the one the server presents, which is issued anew at each
// start. A client that keeps this file can therefore still verify the server after a restart.
http::Response serverPEMHandler(const DownloadSources& sources, const http::Request&) {
  return ok("text/plain", ToCertificatePEM(*sources.serverCA->Cert));
}

// Asks for the authority on each request instead of keeping an answer, so a 404 given now does not
// bind later requests.
http::Response userCAHandler(const DownloadSources& sources, const http::Request&) {
  auto authority = sources.userCertificates->Loaded();
  if (!authority) return http::TextError(404, "no user CA yet");
  return ok("text/plain", ToCertificatePEM(*authority->ca.CA->Cert));
}

http::Response configZipHandler(const DownloadSources& sources, const http::Request&) {
  auto read = sources.client();
  if (!read) return failed(read.error());
  const ChainedKeyPair& client = **read;
  // The key and the configuration are the entries that can fail to encode, so both are made before
  // the archive is begun.
  auto key = ToPrivateKeyPEM(*client.PrivateKey);
  if (!key) return failed(key.error());
  auto config = configJson(sources);
  if (!config) return failed(config.error());

  zip::Writer archive;
  for (auto [name, data] : {
           std::pair<std::string_view, std::string>{"client-cert.pem",
                                                    ToCertificatePEM(*client.Cert)},
           {"client-key.pem", *key},
           {"server.pem", ToCertificatePEM(*sources.serverCA->Cert)},
           {"config.json", *config},
       }) {
    if (auto err = archive.Add(name, data)) return failed(err);
  }
  auto bytes = archive.Finish();
  if (!bytes) return failed(bytes.error());
  auto response = ok("application/zip", std::move(*bytes));
  response.Set("Content-Disposition", "attachment; filename=config.zip");
  return response;
}

// These four names must match both the routes in AddDownloadRoutes and the entries of the zip.
// With an appURL ending in ":6080", "config.json" gets a url ending in ":6080/_/config.json"; a
// renamed route would leave that url pointing at nothing.
http::Response manifestJson(const DownloadSources& sources, const http::Request&) {
  Manifest manifest;
  for (const char* path : {"config.json", "client-cert.pem", "client-key.pem", "server.pem"}) {
    manifest.config.push_back({.Path = path, .URL = fmt::format("{}/_/{}", sources.appURL, path)});
  }
  return ok("application/json", json::Encode(manifest));
}

http::Response configHandler(const DownloadSources& sources, const http::Request&) {
  auto config = configJson(sources);
  if (!config) return failed(config.error());
  return ok("application/json", std::move(*config));
}

// Each route's closure holds a copy of the shared pointer, so the router keeps the sources alive.
// Because the pointer and not the content is copied, values the caller fills in after this call
// are seen by every route.
void AddDownloadRoutes(http::Router& router, std::shared_ptr<const DownloadSources> sources) {
  using Download = http::Response (*)(const DownloadSources&, const http::Request&);
  const std::pair<const char*, Download> routes[] = {
      {"/_/ping", pingHandler},
      {"/_/client.p12", clientP12Handler},
      {"/_/client-key.pem", clientKeyHandler},
      {"/_/client-cert.pem", clientCertHandler},
      {"/_/server.pem", serverPEMHandler},
      {"/_/user-ca.pem", userCAHandler},
      {"/_/config.zip", configZipHandler},
      {"/_/manifest.json", manifestJson},
      {"/_/config.json", configHandler},
  };
  for (auto [pattern, download] : routes) {
    // Captured by copy: clang 14 (the fuzz build) cannot capture a binding.
    router.Handle(pattern, [download = download, sources](http::Request& request) {
      return runAtOnce(download, sources, request);
    });
  }
}

}  // namespace velka::server
