#include "platform/http/tls_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"

namespace velka::http {
namespace {

namespace ssl = boost::asio::ssl;

// Picks "http/1.1" when the client offers it and agrees on nothing otherwise.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Names the client CAs in the certificate request, so that a client holding
// several certificates can pick the right one.
Error addClientCaNames(SSL_CTX* context, const std::string& pem) {
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("tls: out of memory");
  int count = 0;
  while (Owned<X509, X509_free> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add_client_CA(context, cert.get()) != 1) return Error("tls: bad client CA");
    ++count;
  }
  ERR_clear_error();  // the end of the PEM text is reported as an error
  if (count == 0) return Error("tls: no client CA certificate found");
  return Error{};
}

constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

}  // namespace

ErrorOr<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and an AEAD cipher: no CBC suites,
  // which scanners flag. TLS 1.3's suites are all of that kind already.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return Error("tls: no TLS 1.2 cipher available");
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);

  boost::system::error_code error;
  context->use_certificate_chain(boost::asio::buffer(settings.certificatePEM), error);
  if (error) return Error("tls: server certificate: " + error.message());
  context->use_private_key(boost::asio::buffer(settings.privateKeyPEM), ssl::context::pem, error);
  if (error) return Error("tls: server private key: " + error.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return Error("tls: private key does not match certificate");
  }

  if (!settings.clientCAsPEM.empty()) {
    context->add_certificate_authority(boost::asio::buffer(settings.clientCAsPEM), error);
    if (error) return Error("tls: client CAs: " + error.message());
    if (Error names = addClientCaNames(native, settings.clientCAsPEM)) return names;
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    static const unsigned char kSessionContext[] = "velka";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  return context;
}

}  // namespace velka::http
