#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

namespace velka::http {

// The DER of every certificate the peer of a finished handshake presented,
// the leaf first; empty when it presented none.
std::vector<std::string> PeerCertificates(SSL* ssl);

}  // namespace velka::http
