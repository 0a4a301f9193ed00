#include "server/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"
#include "platform/utf8/utf8.hpp"
#include "server/openssl_helpers.hpp"

namespace velka::server {
namespace {

// A stack owns what it holds: freeing it frees each element too.
void freeSafeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void freeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
using OwnedSafeBags = Owned<STACK_OF(PKCS12_SAFEBAG), freeSafeBags>;
using OwnedSafes = Owned<STACK_OF(PKCS7), freeSafes>;

// RC2, which the legacy PKCS#12 profile needs, lives in OpenSSL's legacy
// provider. Loading any provider by hand stops the default one from being
// loaded on first use, so both are loaded, once. They stay for the life of
// the process and are unloaded at its normal exit, before OpenSSL cleans up.
struct LoadedProviders {
  Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload> defaultProvider;
  Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload> legacyProvider;
  Error error;
};

Error loadLegacyProvider() {
  static const LoadedProviders providers = [] {
    LoadedProviders loaded;
    loaded.defaultProvider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    if (!loaded.defaultProvider) {
      loaded.error = OpenSSLError("pkcs12: could not load OpenSSL's default provider");
      return loaded;
    }
    loaded.legacyProvider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    if (!loaded.legacyProvider) {
      loaded.error = OpenSSLError("pkcs12: could not load OpenSSL's legacy provider");
    }
    return loaded;
  }();
  return providers.error;
}

// PKCS#12 passwords are BMPStrings, which hold UCS-2. OpenSSL turns UTF-8
// into UTF-16 and would write a character beyond U+FFFF as a surrogate pair,
// so such pass phrases are refused here. Bytes that are not UTF-8 become
// U+FFFD; OpenSSL would otherwise read the whole text as Latin-1.
ErrorOr<std::string> ucs2Passphrase(std::string_view passphrase) {
  std::string checked;
  while (!passphrase.empty()) {
    const utf8::CodePoint next = utf8::Decode(passphrase);
    if (next.value > 0xffff) {
      return Error("pkcs12: string contains characters that cannot be encoded in UCS-2");
    }
    utf8::Append(checked, next.value);
    passphrase.remove_prefix(next.length);
  }
  return checked;
}

constexpr int kP12Iterations = 2048;

// How the bags are encrypted and the whole is authenticated.
struct P12Profile {
  int certEncryption;
  int keyEncryption;
  const EVP_MD* (*macDigest)();
  int macIterations;
  bool legacyProvider;
};

// The legacy profile's algorithms are PKCS#12's own PBEs; the modern one
// names a cipher, for which OpenSSL uses PBES2 with PBKDF2 and
// HMAC-SHA-256.
constexpr P12Profile kLegacyProfile{
    .certEncryption = NID_pbe_WithSHA1And40BitRC2_CBC,
    .keyEncryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
    .macDigest = EVP_sha1,
    .macIterations = 1,
    .legacyProvider = true,
};
constexpr P12Profile kModernProfile{
    .certEncryption = NID_aes_256_cbc,
    .keyEncryption = NID_aes_256_cbc,
    .macDigest = EVP_sha256,
    .macIterations = kP12Iterations,
    .legacyProvider = false,
};

ErrorOr<std::string> toP12(const P12Profile& profile, std::string_view passphrase,
                           const EVP_PKEY& key, const X509& cert) {
  auto password = ucs2Passphrase(passphrase);
  if (!password) return password.error();
  if (profile.legacyProvider) {
    if (auto err = loadLegacyProvider()) return err;
  }
  const char* pass = password->data();
  const int passLength = static_cast<int>(password->size());

  unsigned char localKeyId[EVP_MAX_MD_SIZE];
  unsigned int localKeyIdLength = 0;
  if (!X509_digest(&cert, EVP_sha1(), localKeyId, &localKeyIdLength)) {
    return OpenSSLError("pkcs12: could not hash certificate");
  }
  const int keyIdLength = static_cast<int>(localKeyIdLength);

  // The bag only reads the certificate; the parameter lacks const for
  // historical reasons.
  Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free> certBag(
      PKCS12_SAFEBAG_create_cert(const_cast<X509*>(&cert)));
  if (!certBag || !PKCS12_add_localkeyid(certBag.get(), localKeyId, keyIdLength)) {
    return OpenSSLError("pkcs12: could not make certificate bag");
  }
  OwnedSafeBags certBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags || !sk_PKCS12_SAFEBAG_push(certBags.get(), certBag.get())) {
    return OpenSSLError("pkcs12: could not make certificate bag");
  }
  certBag.release();

  OwnedPKCS8 keyInfo(EVP_PKEY2PKCS8(&key));
  if (!keyInfo) return OpenSSLError("pkcs12: could not marshal private key as PKCS#8");
  // Salt length 0 asks OpenSSL for its default of 8 random bytes.
  Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free> keyBag(
      PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(profile.keyEncryption, pass, passLength, nullptr, 0,
                                             kP12Iterations, keyInfo.get(), nullptr, nullptr));
  if (!keyBag || !PKCS12_add_localkeyid(keyBag.get(), localKeyId, keyIdLength)) {
    return OpenSSLError("pkcs12: could not make key bag");
  }
  OwnedSafeBags keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!keyBags || !sk_PKCS12_SAFEBAG_push(keyBags.get(), keyBag.get())) {
    return OpenSSLError("pkcs12: could not make key bag");
  }
  keyBag.release();

  // The encrypted certificate content first, then the plain one with the key.
  OwnedSafes safes(sk_PKCS7_new_null());
  if (!safes) return OpenSSLError("pkcs12: could not allocate contents");
  for (PKCS7* content :
       {PKCS12_pack_p7encdata_ex(profile.certEncryption, pass, passLength, nullptr, 0,
                                 kP12Iterations, certBags.get(), nullptr, nullptr),
        PKCS12_pack_p7data(keyBags.get())}) {
    Owned<PKCS7, PKCS7_free> owner(content);
    if (!owner || !sk_PKCS7_push(safes.get(), owner.get())) {
      return OpenSSLError("pkcs12: could not pack contents");
    }
    owner.release();
  }

  Owned<PKCS12, PKCS12_free> p12(PKCS12_add_safes_ex(safes.get(), 0, nullptr, nullptr));
  if (!p12) return OpenSSLError("pkcs12: could not make authenticated safe");
  if (!PKCS12_set_mac(p12.get(), pass, passLength, nullptr, 0, profile.macIterations,
                      profile.macDigest())) {
    return OpenSSLError("pkcs12: could not compute MAC");
  }
  auto der = ToDER([&](unsigned char** out) { return i2d_PKCS12(p12.get(), out); });
  if (!der) return OpenSSLError("pkcs12: could not encode");
  return std::move(*der);
}

}  // namespace

ErrorOr<std::string> ToP12(std::string_view passphrase, const EVP_PKEY& key, const X509& cert) {
  return toP12(kLegacyProfile, passphrase, key, cert);
}

ErrorOr<std::string> ToModernP12(std::string_view passphrase, const EVP_PKEY& key,
                                 const X509& cert) {
  return toP12(kModernProfile, passphrase, key, cert);
}

}  // namespace velka::server
