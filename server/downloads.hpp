#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"

// What a relying party downloads to connect: the "default" client
// certificate and key, the server CA certificate, a zip of them with a
// configuration JSON, and a manifest. No login: anyone who reaches the web
// service may fetch them.
namespace velka::server {

class StartedSession;

// Adds the nine routes under "/_/", each an exact path answering any method.
void AddDownloadRoutes(http::Router& router, const StartedSession& started);

// The configuration JSON, without a final line feed.
ErrorOr<std::string> configJson(const StartedSession& started);

http::Response pingHandler(const StartedSession& started, const http::Request& request);
http::Response clientP12Handler(const StartedSession& started, const http::Request& request);
http::Response clientKeyHandler(const StartedSession& started, const http::Request& request);
http::Response clientCertHandler(const StartedSession& started, const http::Request& request);
http::Response serverPEMHandler(const StartedSession& started, const http::Request& request);
http::Response userCAHandler(const StartedSession& started, const http::Request& request);
http::Response configZipHandler(const StartedSession& started, const http::Request& request);
http::Response manifestJson(const StartedSession& started, const http::Request& request);
http::Response configHandler(const StartedSession& started, const http::Request& request);

}  // namespace velka::server
