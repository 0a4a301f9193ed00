#pragma once

#include <memory>
#include <string>

#include "platform/error/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velka::http {

struct TlsSettings {
  std::string certificatePEM;  // the server's certificate, optionally followed by its chain
  std::string privateKeyPEM;
  // Client certificates must verify against these; empty: none are asked for.
  std::string clientCAsPEM;
};

// The TLS server context of a listener: the server credential; when client
// CAs are given, a client certificate that verifies against them is required
// (the handshake fails without one); only HTTP/1.1 is agreed on by ALPN, so a
// client that offers h2 speaks HTTP/1.1; no session resumption, so that every
// connection presents its certificates anew.
ErrorOr<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(
    const TlsSettings& settings);

}  // namespace velka::http
