#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"
#include "server/certificates.hpp"

namespace velka::signing {
class UserCertificates;
}  // namespace velka::signing

// What a relying party downloads to connect: the "default" client
// certificate and key, the server CA certificate, a zip of them with a
// configuration JSON, and a manifest. No login: anyone who reaches the web
// service may fetch them.
namespace velka::server {

// Where the downloads take what they hand out. The session's start fills it
// in before the web service serves its first request; nothing changes it
// afterwards, so handlers read it without a lock.
struct DownloadSources {
  // Reads the "default" client certificate with its key from the store,
  // once per download, so a download hands out what the store holds now.
  std::function<ErrorOr<SharedChainedKeyPair>()> client;
  // The server CA, whose certificate lets a client trust the order API.
  SharedChainedKeyPair serverCA;
  // The user CA, which a store opened without one gets only after the start.
  std::shared_ptr<const signing::UserCertificates> userCertificates;
  std::string apiURL;
  std::string appURL;
  std::optional<std::string> customURL;
};

// Adds the nine routes under "/_/", each an exact path answering any method
// from the shared sources.
void AddDownloadRoutes(http::Router& router, std::shared_ptr<const DownloadSources> sources);

// The configuration JSON, without a final line feed.
ErrorOr<std::string> configJson(const DownloadSources& sources);

http::Response pingHandler(const DownloadSources& sources, const http::Request& request);
http::Response clientP12Handler(const DownloadSources& sources, const http::Request& request);
http::Response clientKeyHandler(const DownloadSources& sources, const http::Request& request);
http::Response clientCertHandler(const DownloadSources& sources, const http::Request& request);
http::Response serverPEMHandler(const DownloadSources& sources, const http::Request& request);
http::Response userCAHandler(const DownloadSources& sources, const http::Request& request);
http::Response configZipHandler(const DownloadSources& sources, const http::Request& request);
http::Response manifestJson(const DownloadSources& sources, const http::Request& request);
http::Response configHandler(const DownloadSources& sources, const http::Request& request);

}  // namespace velka::server
