#include "server/certificates.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/owned/owned.hpp"

namespace velka::server {
namespace {

using ownedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using ownedCert = Owned<X509, X509_free>;
using ownedPKCS8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

struct freeSafeBags {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
};
struct freeSafes {
  void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
using ownedSafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), freeSafeBags>;
using ownedSafes = std::unique_ptr<STACK_OF(PKCS7), freeSafes>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// What failed, with the reason OpenSSL recorded for it. Clears OpenSSL's
// error queue so that the next failure starts from a clean slate.
Error openSSLError(std::string_view what) {
  std::string message(what);
  // The earliest entry names the cause; later ones only add nesting.
  if (unsigned long code = ERR_get_error(); code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      message += ": ";
      message += reason;
    }
  }
  ERR_clear_error();
  return Error(std::move(message));
}

// Runs an i2d-style encoder twice, once for the size and once for the bytes.
template <typename Encode>
std::optional<std::string> toDER(Encode encode) {
  int size = encode(nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (encode(&out) != size) return std::nullopt;
  return der;
}

// ---- PEM ----

constexpr std::string_view pemBegin = "\n-----BEGIN ";
constexpr std::string_view pemEnd = "\n-----END ";
constexpr std::string_view pemDashes = "-----";
constexpr std::string_view certificateType = "CERTIFICATE";
constexpr std::string_view privateKeyType = "PRIVATE KEY";

std::string encodePEM(std::string_view type, std::string_view der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), bytesOf(der),
                               static_cast<int>(der.size()));
  base64.resize(static_cast<size_t>(length));

  std::string pem;
  pem.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t at = 0; at < base64.size(); at += 64) {
    pem.append(base64, at, 64).push_back('\n');
  }
  pem.append("-----END ").append(type).append("-----\n");
  return pem;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding. Line breaks, blanks and tabs may stand
// anywhere; unused low bits of the last character are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!chars.empty() && chars.back() == '=') {
    padding = chars[chars.size() - 2] == '=' ? 2 : 1;
  }

  std::string bytes;
  bytes.reserve(chars.size() / 4 * 3);
  uint32_t pending = 0;
  int pendingBits = 0;
  for (size_t i = 0; i < chars.size() - padding; ++i) {
    int value = base64Value(chars[i]);
    if (value < 0) return std::nullopt;
    pending = (pending << 6) | static_cast<uint32_t>(value);
    pendingBits += 6;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      bytes.push_back(static_cast<char>((pending >> pendingBits) & 0xff));
    }
  }
  return bytes;
}

// The first line of data, without its "\n" or "\r\n" and without trailing
// blanks and tabs, and what follows that line ending.
std::pair<std::string_view, std::string_view> splitLine(std::string_view data) {
  size_t lineEnd = data.find('\n');
  size_t restStart = 0;
  if (lineEnd == std::string_view::npos) {
    lineEnd = restStart = data.size();
  } else {
    restStart = lineEnd + 1;
    if (lineEnd > 0 && data[lineEnd - 1] == '\r') --lineEnd;
  }
  std::string_view line = data.substr(0, lineEnd);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(restStart)};
}

struct pemBlock {
  std::string type;
  std::string bytes;
  std::string_view rest;  // what follows the end line and its line ending
};

// The first well-formed PEM block in data, the RFC 7468 way: a begin line
// at the start of data or of a line, optional "Name: value" header lines
// (skipped), base64, and an end line of the same type with nothing but
// blanks after it. A malformed candidate is passed over and the search goes
// on from its begin line.
std::optional<pemBlock> decodeFirstPEMBlock(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(pemBegin.substr(1))) {
      rest.remove_prefix(pemBegin.size() - 1);
    } else if (size_t at = rest.find(pemBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + pemBegin.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterTypeLine] = splitLine(rest);
    rest = afterTypeLine;
    if (!typeLine.ends_with(pemDashes)) continue;
    typeLine.remove_suffix(pemDashes.size());

    bool hasHeaders = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = splitLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }

    size_t endIndex = 0;
    size_t endTrailerIndex = 0;
    // Without headers an empty block may end right away, without a line feed.
    if (!hasHeaders && rest.starts_with(pemEnd.substr(1))) {
      endTrailerIndex = pemEnd.size() - 1;
    } else {
      endIndex = rest.find(pemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + pemEnd.size();
    }

    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const size_t endTrailerLength = typeLine.size() + pemDashes.size();
    if (endTrailer.size() < endTrailerLength) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLength);
    endTrailer = endTrailer.substr(0, endTrailerLength);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(pemDashes)) continue;
    if (!splitLine(restOfEndLine).first.empty()) continue;

    auto bytes = decodeBase64(rest.substr(0, endIndex));
    if (!bytes) continue;
    return pemBlock{.type = std::string(typeLine),
                    .bytes = std::move(*bytes),
                    .rest = splitLine(restOfEndLine).second};
  }
}

// The block's bytes when data is exactly one block of the type, with at
// most text before it.
std::optional<std::string> decodeOnlyPEMBlock(std::string_view data, std::string_view type) {
  auto block = decodeFirstPEMBlock(data);
  if (!block || block->type != type || !block->rest.empty()) return std::nullopt;
  return std::move(block->bytes);
}

ErrorOr<SharedCertificate> parseCertificateDER(std::string_view der) {
  const unsigned char* next = bytesOf(der);
  ownedCert cert(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  if (!cert) return openSSLError("could not parse certificate");
  if (next != bytesOf(der) + der.size()) return Error("could not parse certificate: trailing data");
  return SharedCertificate(cert.release(), X509_free);
}

ErrorOr<SharedPrivateKey> parsePKCS8DER(std::string_view der) {
  const unsigned char* next = bytesOf(der);
  ownedPKCS8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(der.size())));
  if (!info) return openSSLError("could not parse PKCS#8 private key");
  if (next != bytesOf(der) + der.size()) {
    return Error("could not parse PKCS#8 private key: trailing data");
  }
  ownedKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return openSSLError("could not parse PKCS#8 private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error("could not convert parsed key to RSA");
  return SharedPrivateKey(key.release(), EVP_PKEY_free);
}

// ---- PKCS#12 ----

// RC2, which the legacy PKCS#12 profile needs, lives in OpenSSL's legacy
// provider. Loading any provider by hand stops the default one from being
// loaded on first use, so both are loaded, once. They stay for the life of
// the process and are unloaded at its normal exit, before OpenSSL cleans up.
struct loadedProviders {
  Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload> defaultProvider;
  Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload> legacyProvider;
  Error error;
};

Error loadLegacyProvider() {
  static const loadedProviders providers = [] {
    loadedProviders loaded;
    loaded.defaultProvider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    if (!loaded.defaultProvider) {
      loaded.error = openSSLError("pkcs12: could not load OpenSSL's default provider");
      return loaded;
    }
    loaded.legacyProvider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    if (!loaded.legacyProvider) {
      loaded.error = openSSLError("pkcs12: could not load OpenSSL's legacy provider");
    }
    return loaded;
  }();
  return providers.error;
}

struct codePoint {
  char32_t value;
  size_t length;
  bool valid;
};

// The code point at the front of non-empty UTF-8 text. An invalid sequence
// yields U+FFFD and a length of one byte.
codePoint nextCodePoint(std::string_view text) {
  constexpr codePoint invalid{0xfffd, 1, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return invalid;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return invalid;
  }
  return {value, length, true};
}

// Code points up to U+FFFF, all that a PKCS#12 password can hold.
void appendUTF8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
  }
}

// PKCS#12 passwords are BMPStrings, which hold UCS-2. OpenSSL turns UTF-8
// into UTF-16 and would write a character beyond U+FFFF as a surrogate pair,
// so such pass phrases are refused here. Bytes that are not UTF-8 become
// U+FFFD; OpenSSL would otherwise read the whole text as Latin-1.
ErrorOr<std::string> ucs2Passphrase(std::string_view passphrase) {
  std::string checked;
  while (!passphrase.empty()) {
    codePoint next = nextCodePoint(passphrase);
    if (next.value > 0xffff) {
      return Error("pkcs12: string contains characters that cannot be encoded in UCS-2");
    }
    appendUTF8(checked, next.value);
    passphrase.remove_prefix(next.length);
  }
  return checked;
}

constexpr int p12Iterations = 2048;
constexpr int p12MacIterations = 1;

// ---- Certificates ----

constexpr long certificateSerialNumber = 2019;
constexpr int rsaKeyBits = 2048;
// Leaves carry this fixed subject key identifier, not one derived from their key.
constexpr unsigned char leafSubjectKeyId[] = {1, 2, 3, 4, 6};
constexpr unsigned char ipv4Loopback[] = {127, 0, 0, 1};
constexpr unsigned char ipv6Loopback[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct certificateProfile {
  std::string_view organization;
  std::optional<std::string_view> commonName;
  bool isCA = false;
  std::vector<std::string> dnsNames;
  bool loopbackAddresses = false;
};

bool isPrintableString(std::string_view text) {
  constexpr std::string_view punctuation = " '()+,-./:=?";
  for (char c : text) {
    bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isUTF8(std::string_view text) {
  while (!text.empty()) {
    codePoint next = nextCodePoint(text);
    if (!next.valid) return false;
    text.remove_prefix(next.length);
  }
  return true;
}

// One attribute in an RDN of its own. Its string type is given outright:
// OpenSSL refuses empty values when it picks the type itself, and the
// subject has four deliberately empty attributes. PrintableString where the
// text allows it, UTF8String otherwise.
Error appendNameEntry(X509_NAME* name, int nid, std::string_view value) {
  int type = V_ASN1_PRINTABLESTRING;
  if (!isPrintableString(value)) {
    if (!isUTF8(value)) return Error("x509: name attribute is not valid UTF-8");
    type = V_ASN1_UTF8STRING;
  }
  if (!X509_NAME_add_entry_by_NID(name, nid, type, bytesOf(value), static_cast<int>(value.size()),
                                  -1, 0)) {
    return openSSLError("x509: could not add name attribute");
  }
  return Error{};
}

ErrorOr<Owned<X509_NAME, X509_NAME_free>> subjectName(const certificateProfile& profile) {
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  if (!name) return openSSLError("x509: could not allocate name");
  struct attribute {
    int nid;
    std::string_view value;
  };
  std::vector<attribute> attributes = {
      {NID_countryName, "SE"}, {NID_stateOrProvinceName, ""},
      {NID_localityName, ""},  {NID_streetAddress, ""},
      {NID_postalCode, ""},    {NID_organizationName, profile.organization},
  };
  if (profile.commonName) attributes.push_back({NID_commonName, *profile.commonName});
  for (const auto& [nid, value] : attributes) {
    if (auto err = appendNameEntry(name.get(), nid, value)) return err;
  }
  return name;
}

// Not before now, not after ten calendar years later, to the second. A
// 29 February start ends on 1 March when the end year is not a leap year.
Error setValidity(X509* cert) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto today = floor<days>(now);
  const auto tenYearsLater = sys_days(year_month_day(today) + years(10)) + (now - today);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), system_clock::to_time_t(now)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), system_clock::to_time_t(tenYearsLater))) {
    return openSSLError("x509: could not set validity");
  }
  return Error{};
}

Error appendExtension(X509* cert, int nid, bool critical, void* value, std::string_view what) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return openSSLError(std::string("x509: could not add ") + std::string(what));
  }
  return Error{};
}

Error appendKeyUsages(X509* cert, bool isCA) {
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> keyUsage(ASN1_BIT_STRING_new());
  constexpr int digitalSignatureBit = 0;
  constexpr int keyCertSignBit = 5;
  if (!keyUsage || !ASN1_BIT_STRING_set_bit(keyUsage.get(), digitalSignatureBit, 1) ||
      (isCA && !ASN1_BIT_STRING_set_bit(keyUsage.get(), keyCertSignBit, 1))) {
    return openSSLError("x509: could not build key usage");
  }
  if (auto err = appendExtension(cert, NID_key_usage, true, keyUsage.get(), "key usage"))
    return err;

  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> extendedKeyUsage(sk_ASN1_OBJECT_new_null());
  if (!extendedKeyUsage ||
      !sk_ASN1_OBJECT_push(extendedKeyUsage.get(), OBJ_nid2obj(NID_client_auth)) ||
      !sk_ASN1_OBJECT_push(extendedKeyUsage.get(), OBJ_nid2obj(NID_server_auth))) {
    return openSSLError("x509: could not build extended key usage");
  }
  return appendExtension(cert, NID_ext_key_usage, false, extendedKeyUsage.get(),
                         "extended key usage");
}

Error appendKeyIdentifiers(X509* cert, const ChainedKeyPair* issuer) {
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> subjectKeyId(ASN1_OCTET_STRING_new());
  if (!subjectKeyId) return openSSLError("x509: could not allocate subject key identifier");
  if (issuer) {
    if (!ASN1_OCTET_STRING_set(subjectKeyId.get(), leafSubjectKeyId, sizeof leafSubjectKeyId)) {
      return openSSLError("x509: could not build subject key identifier");
    }
  } else {
    // RFC 5280 method 1: SHA-1 of the subject public key's bits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_pubkey_digest(cert, EVP_sha1(), digest, &length) ||
        !ASN1_OCTET_STRING_set(subjectKeyId.get(), digest, static_cast<int>(length))) {
      return openSSLError("x509: could not build subject key identifier");
    }
  }
  if (auto err = appendExtension(cert, NID_subject_key_identifier, false, subjectKeyId.get(),
                                 "subject key identifier")) {
    return err;
  }

  if (!issuer) return Error{};
  const ASN1_OCTET_STRING* issuerKeyId = X509_get0_subject_key_id(issuer->Cert.get());
  // An issuer without an identifier of its own leaves nothing to point to.
  if (!issuerKeyId) return Error{};
  Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> authorityKeyId(AUTHORITY_KEYID_new());
  if (!authorityKeyId || !(authorityKeyId->keyid = ASN1_OCTET_STRING_dup(issuerKeyId))) {
    return openSSLError("x509: could not build authority key identifier");
  }
  return appendExtension(cert, NID_authority_key_identifier, false, authorityKeyId.get(),
                         "authority key identifier");
}

// Adds one name; takes ownership of value, also when it fails.
bool pushGeneralName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  Owned<ASN1_STRING, ASN1_STRING_free> ownedValue(value);
  Owned<GENERAL_NAME, GENERAL_NAME_free> name(GENERAL_NAME_new());
  if (!ownedValue || !name) return false;
  GENERAL_NAME_set0_value(name.get(), type, ownedValue.release());
  if (!sk_GENERAL_NAME_push(names, name.get())) return false;
  name.release();
  return true;
}

ASN1_STRING* newString(int type, const unsigned char* bytes, size_t length) {
  Owned<ASN1_STRING, ASN1_STRING_free> text(ASN1_STRING_type_new(type));
  if (!text || !ASN1_STRING_set(text.get(), bytes, static_cast<int>(length))) return nullptr;
  return text.release();
}

Error appendAlternativeNames(X509* cert, const certificateProfile& profile) {
  if (profile.dnsNames.empty() && !profile.loopbackAddresses) return Error{};
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  bool built = names != nullptr;
  for (const auto& dnsName : profile.dnsNames) {
    built = built && pushGeneralName(names.get(), GEN_DNS,
                                     newString(V_ASN1_IA5STRING, bytesOf(dnsName), dnsName.size()));
  }
  if (profile.loopbackAddresses) {
    built = built &&
            pushGeneralName(names.get(), GEN_IPADD,
                            newString(V_ASN1_OCTET_STRING, ipv4Loopback, sizeof ipv4Loopback)) &&
            pushGeneralName(names.get(), GEN_IPADD,
                            newString(V_ASN1_OCTET_STRING, ipv6Loopback, sizeof ipv6Loopback));
  }
  if (!built) return openSSLError("x509: could not build subject alternative names");
  return appendExtension(cert, NID_subject_alt_name, false, names.get(),
                         "subject alternative names");
}

// The extensions in the fixed order key usage, extended key usage, basic
// constraints, subject key identifier, authority key identifier,
// subject alternative names.
Error appendExtensions(X509* cert, const certificateProfile& profile,
                       const ChainedKeyPair* issuer) {
  if (auto err = appendKeyUsages(cert, profile.isCA)) return err;
  if (profile.isCA) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) return openSSLError("x509: could not allocate basic constraints");
    // DER writes TRUE as 0xff, and OpenSSL writes the stored value as it is.
    constraints->ca = 0xff;  // no path length limit: pathlen stays unset
    if (auto err = appendExtension(cert, NID_basic_constraints, true, constraints.get(),
                                   "basic constraints")) {
      return err;
    }
  }
  if (auto err = appendKeyIdentifiers(cert, issuer)) return err;
  return appendAlternativeNames(cert, profile);
}

// Makes a fresh key and a certificate for it after the profile, signed by
// the issuer, or by the new key itself when there is none.
ErrorOr<SharedChainedKeyPair> issue(const certificateProfile& profile,
                                    const ChainedKeyPair* issuer) {
  // A DNS name is an IA5String, which holds ASCII only.
  for (const auto& dnsName : profile.dnsNames) {
    for (char c : dnsName) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        return Error("x509: \"" + dnsName + "\" cannot be encoded as an IA5String");
      }
    }
  }
  auto subject = subjectName(profile);
  if (!subject) return subject.error();

  ownedKey key(EVP_RSA_gen(rsaKeyBits));
  if (!key) return openSSLError("could not generate RSA key");

  ownedCert cert(X509_new());
  if (!cert) return openSSLError("x509: could not allocate certificate");
  const X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer->Cert.get()) : subject->get();
  if (!X509_set_version(cert.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), certificateSerialNumber) ||
      !X509_set_subject_name(cert.get(), subject->get()) ||
      !X509_set_issuer_name(cert.get(), issuerName) || !X509_set_pubkey(cert.get(), key.get())) {
    return openSSLError("x509: could not fill in certificate");
  }
  if (auto err = setValidity(cert.get())) return err;
  if (auto err = appendExtensions(cert.get(), profile, issuer)) return err;

  EVP_PKEY* signingKey = issuer ? issuer->PrivateKey.get() : key.get();
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) {
    return openSSLError("x509: could not sign certificate");
  }
  // Read back from DER, the form every certificate of the system is kept in.
  auto der = toDER([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
  if (!der) return openSSLError("x509: could not encode certificate");
  auto parsed = parseCertificateDER(*der);
  if (!parsed) return parsed.error();
  return std::make_shared<const ChainedKeyPair>(ChainedKeyPair{
      .PrivateKey = SharedPrivateKey(key.release(), EVP_PKEY_free), .Cert = std::move(*parsed)});
}

}  // namespace

std::string ToCertificatePEM(const X509& cert) {
  auto der = toDER([&](unsigned char** out) { return i2d_X509(&cert, out); });
  if (!der) {
    ERR_clear_error();
    return {};
  }
  return encodePEM(certificateType, *der);
}

ErrorOr<std::string> ToPrivateKeyPEM(const EVP_PKEY& key) {
  ownedPKCS8 info(EVP_PKEY2PKCS8(&key));
  if (!info) return openSSLError("could not marshal private key as PKCS#8");
  auto der = toDER([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), out); });
  if (!der) return openSSLError("could not encode PKCS#8 private key");
  return encodePEM(privateKeyType, *der);
}

ErrorOr<SharedCertificate> ParseCertificatePEM(std::string_view pem) {
  auto der = decodeOnlyPEMBlock(pem, certificateType);
  if (!der) return Error("failed to decode PEM block containing certificate");
  return parseCertificateDER(*der);
}

ErrorOr<SharedPrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  auto der = decodeOnlyPEMBlock(pem, privateKeyType);
  if (!der) return Error("failed to decode PEM block containing private key");
  return parsePKCS8DER(*der);
}

ErrorOr<std::string> ToP12(std::string_view passphrase, const EVP_PKEY& key, const X509& cert) {
  auto password = ucs2Passphrase(passphrase);
  if (!password) return password.error();
  if (auto err = loadLegacyProvider()) return err;
  const char* pass = password->data();
  const int passLength = static_cast<int>(password->size());

  unsigned char localKeyId[EVP_MAX_MD_SIZE];
  unsigned int localKeyIdLength = 0;
  if (!X509_digest(&cert, EVP_sha1(), localKeyId, &localKeyIdLength)) {
    return openSSLError("pkcs12: could not hash certificate");
  }
  const int keyIdLength = static_cast<int>(localKeyIdLength);

  // The bag only reads the certificate; the parameter lacks const for
  // historical reasons.
  Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free> certBag(
      PKCS12_SAFEBAG_create_cert(const_cast<X509*>(&cert)));
  if (!certBag || !PKCS12_add_localkeyid(certBag.get(), localKeyId, keyIdLength)) {
    return openSSLError("pkcs12: could not make certificate bag");
  }
  ownedSafeBags certBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags || !sk_PKCS12_SAFEBAG_push(certBags.get(), certBag.get())) {
    return openSSLError("pkcs12: could not make certificate bag");
  }
  certBag.release();

  ownedPKCS8 keyInfo(EVP_PKEY2PKCS8(&key));
  if (!keyInfo) return openSSLError("pkcs12: could not marshal private key as PKCS#8");
  // Salt length 0 asks OpenSSL for its default of 8 random bytes.
  Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free> keyBag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass, passLength, nullptr, 0, p12Iterations,
      keyInfo.get(), nullptr, nullptr));
  if (!keyBag || !PKCS12_add_localkeyid(keyBag.get(), localKeyId, keyIdLength)) {
    return openSSLError("pkcs12: could not make key bag");
  }
  ownedSafeBags keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!keyBags || !sk_PKCS12_SAFEBAG_push(keyBags.get(), keyBag.get())) {
    return openSSLError("pkcs12: could not make key bag");
  }
  keyBag.release();

  // The encrypted certificate content first, then the plain one with the key.
  ownedSafes safes(sk_PKCS7_new_null());
  if (!safes) return openSSLError("pkcs12: could not allocate contents");
  for (PKCS7* content :
       {PKCS12_pack_p7encdata_ex(NID_pbe_WithSHA1And40BitRC2_CBC, pass, passLength, nullptr, 0,
                                 p12Iterations, certBags.get(), nullptr, nullptr),
        PKCS12_pack_p7data(keyBags.get())}) {
    Owned<PKCS7, PKCS7_free> owner(content);
    if (!owner || !sk_PKCS7_push(safes.get(), owner.get())) {
      return openSSLError("pkcs12: could not pack contents");
    }
    owner.release();
  }

  Owned<PKCS12, PKCS12_free> p12(PKCS12_add_safes_ex(safes.get(), 0, nullptr, nullptr));
  if (!p12) return openSSLError("pkcs12: could not make authenticated safe");
  if (!PKCS12_set_mac(p12.get(), pass, passLength, nullptr, 0, p12MacIterations, EVP_sha1())) {
    return openSSLError("pkcs12: could not compute MAC");
  }
  auto der = toDER([&](unsigned char** out) { return i2d_PKCS12(p12.get(), out); });
  if (!der) return openSSLError("pkcs12: could not encode");
  return std::move(*der);
}

ErrorOr<SharedChainedKeyPair> ServerCA::CreateCustomDomain(
    const std::optional<std::string>& customDomain) const {
  certificateProfile profile{
      .organization = "Velka BankID", .dnsNames = {"localhost"}, .loopbackAddresses = true};
  if (customDomain) profile.dnsNames.push_back(*customDomain);
  return issue(profile, CA.get());
}

ErrorOr<SharedChainedKeyPair> ClientCA::Create(std::string_view commonName) const {
  return issue(
      {.organization = "Velka BankID client", .commonName = commonName, .loopbackAddresses = true},
      CA.get());
}

ErrorOr<ServerCA> newServerCA(std::string_view commonName) {
  auto ca =
      issue({.organization = "Velka BankID CA", .commonName = commonName, .isCA = true}, nullptr);
  if (!ca) return ca.error();
  return ServerCA{.CA = std::move(*ca)};
}

ErrorOr<ClientCA> newClientCA(std::string_view commonName) {
  auto ca = issue(
      {.organization = "Velka BankID client CA", .commonName = commonName, .isCA = true}, nullptr);
  if (!ca) return ca.error();
  return ClientCA{.CA = std::move(*ca)};
}

ErrorOr<TLSCertificate> ToTLSCertificate(const ChainedKeyPair& pair) {
  auto key = ToPrivateKeyPEM(*pair.PrivateKey);
  if (!key) return key.error();
  return TLSCertificate{.CertificateChainPEM = ToCertificatePEM(*pair.Cert),
                        .PrivateKeyPEM = std::move(*key)};
}

}  // namespace velka::server
