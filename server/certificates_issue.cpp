#include "server/certificates.hpp"

#include <chrono>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/owned/owned.hpp"
#include "platform/utf8/utf8.hpp"
#include "server/openssl_helpers.hpp"

namespace velka::server {
namespace {

constexpr long kCertificateSerialNumber = 2019;
constexpr int kRsaKeyBits = 2048;
// Leaves carry this fixed subject key identifier, not one derived from their key.
constexpr unsigned char kLeafSubjectKeyId[] = {1, 2, 3, 4, 6};
constexpr unsigned char kIpv4Loopback[] = {127, 0, 0, 1};
constexpr unsigned char kIpv6Loopback[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// An end user's name, in a subject of its own kind.
struct PersonName {
  std::string_view givenName;
  std::string_view surname;
  std::string_view serialNumber;
};

struct CertificateProfile {
  std::string_view organization;
  std::optional<std::string_view> commonName;
  bool isCA = false;
  std::vector<std::string> dnsNames;
  bool loopbackAddresses = false;
  // Without one, the subject is the organisation's.
  std::optional<PersonName> person;
  // None leaves the extension out.
  std::vector<int> extendedKeyUsages = {NID_client_auth, NID_server_auth};
  // Certificates that an OCSP response names need serials of their own;
  // the others keep the fixed one.
  bool randomSerial = false;
};

bool isPrintableString(std::string_view text) {
  constexpr std::string_view kPunctuation = " '()+,-./:=?";
  for (char c : text) {
    bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && kPunctuation.find(c) == std::string_view::npos) return false;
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
    if (!utf8::IsValid(value)) return Error("x509: name attribute is not valid UTF-8");
    type = V_ASN1_UTF8STRING;
  }
  if (!X509_NAME_add_entry_by_NID(name, nid, type, BytesOf(value), static_cast<int>(value.size()),
                                  -1, 0)) {
    return OpenSSLError("x509: could not add name attribute");
  }
  return Error{};
}

ErrorOr<Owned<X509_NAME, X509_NAME_free>> subjectName(const CertificateProfile& profile) {
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  if (!name) return OpenSSLError("x509: could not allocate name");
  struct Attribute {
    int nid;
    std::string_view value;
  };
  std::vector<Attribute> attributes = {
      {NID_countryName, "SE"}, {NID_stateOrProvinceName, ""},
      {NID_localityName, ""},  {NID_streetAddress, ""},
      {NID_postalCode, ""},    {NID_organizationName, profile.organization},
  };
  if (profile.person) {
    attributes = {{NID_countryName, "SE"},
                  {NID_surname, profile.person->surname},
                  {NID_givenName, profile.person->givenName},
                  {NID_serialNumber, profile.person->serialNumber}};
  }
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
    return OpenSSLError("x509: could not set validity");
  }
  return Error{};
}

Error appendExtension(X509* cert, int nid, bool critical, void* value, std::string_view what) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError(std::string("x509: could not add ") + std::string(what));
  }
  return Error{};
}

Error appendKeyUsages(X509* cert, bool isCA, const std::vector<int>& extendedKeyUsages) {
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> keyUsage(ASN1_BIT_STRING_new());
  constexpr int kDigitalSignatureBit = 0;
  constexpr int kKeyCertSignBit = 5;
  if (!keyUsage || !ASN1_BIT_STRING_set_bit(keyUsage.get(), kDigitalSignatureBit, 1) ||
      (isCA && !ASN1_BIT_STRING_set_bit(keyUsage.get(), kKeyCertSignBit, 1))) {
    return OpenSSLError("x509: could not build key usage");
  }
  if (auto err = appendExtension(cert, NID_key_usage, true, keyUsage.get(), "key usage"))
    return err;

  if (extendedKeyUsages.empty()) return Error{};
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> extendedKeyUsage(sk_ASN1_OBJECT_new_null());
  bool built = extendedKeyUsage != nullptr;
  for (int nid : extendedKeyUsages) {
    built = built && sk_ASN1_OBJECT_push(extendedKeyUsage.get(), OBJ_nid2obj(nid));
  }
  if (!built) return OpenSSLError("x509: could not build extended key usage");
  return appendExtension(cert, NID_ext_key_usage, false, extendedKeyUsage.get(),
                         "extended key usage");
}

Error appendKeyIdentifiers(X509* cert, const ChainedKeyPair* issuer, bool fixedLeafKeyId) {
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> subjectKeyId(ASN1_OCTET_STRING_new());
  if (!subjectKeyId) return OpenSSLError("x509: could not allocate subject key identifier");
  if (issuer && fixedLeafKeyId) {
    if (!ASN1_OCTET_STRING_set(subjectKeyId.get(), kLeafSubjectKeyId, sizeof kLeafSubjectKeyId)) {
      return OpenSSLError("x509: could not build subject key identifier");
    }
  } else {
    // RFC 5280 method 1: SHA-1 of the subject public key's bits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_pubkey_digest(cert, EVP_sha1(), digest, &length) ||
        !ASN1_OCTET_STRING_set(subjectKeyId.get(), digest, static_cast<int>(length))) {
      return OpenSSLError("x509: could not build subject key identifier");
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
    return OpenSSLError("x509: could not build authority key identifier");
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

Error appendAlternativeNames(X509* cert, const CertificateProfile& profile) {
  if (profile.dnsNames.empty() && !profile.loopbackAddresses) return Error{};
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  bool built = names != nullptr;
  for (const auto& dnsName : profile.dnsNames) {
    built = built && pushGeneralName(names.get(), GEN_DNS,
                                     newString(V_ASN1_IA5STRING, BytesOf(dnsName), dnsName.size()));
  }
  if (profile.loopbackAddresses) {
    built = built &&
            pushGeneralName(names.get(), GEN_IPADD,
                            newString(V_ASN1_OCTET_STRING, kIpv4Loopback, sizeof kIpv4Loopback)) &&
            pushGeneralName(names.get(), GEN_IPADD,
                            newString(V_ASN1_OCTET_STRING, kIpv6Loopback, sizeof kIpv6Loopback));
  }
  if (!built) return OpenSSLError("x509: could not build subject alternative names");
  return appendExtension(cert, NID_subject_alt_name, false, names.get(),
                         "subject alternative names");
}

// The extensions in the fixed order key usage, extended key usage, basic
// constraints, subject key identifier, authority key identifier,
// subject alternative names.
Error appendExtensions(X509* cert, const CertificateProfile& profile,
                       const ChainedKeyPair* issuer) {
  if (auto err = appendKeyUsages(cert, profile.isCA, profile.extendedKeyUsages)) return err;
  if (profile.isCA) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) return OpenSSLError("x509: could not allocate basic constraints");
    // DER writes TRUE as 0xff, and OpenSSL writes the stored value as it is.
    constraints->ca = 0xff;  // no path length limit: pathlen stays unset
    if (auto err = appendExtension(cert, NID_basic_constraints, true, constraints.get(),
                                   "basic constraints")) {
      return err;
    }
  }
  // The service's own leaves keep their fixed identifier; an end user's
  // certificate and the OCSP signer's are told apart by theirs.
  const bool fixedLeafKeyId = !profile.person && !profile.randomSerial;
  if (auto err = appendKeyIdentifiers(cert, issuer, fixedLeafKeyId)) return err;
  return appendAlternativeNames(cert, profile);
}

// The fixed serial, or 16 random bytes as a positive number.
Error setSerialNumber(X509* cert, bool random) {
  if (!random) {
    if (!ASN1_INTEGER_set(X509_get_serialNumber(cert), kCertificateSerialNumber)) {
      return OpenSSLError("x509: could not set serial number");
    }
    return Error{};
  }
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return OpenSSLError("x509: could not draw serial number");
  bytes[0] &= 0x7f;
  Owned<BIGNUM, BN_free> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert))) {
    return OpenSSLError("x509: could not set serial number");
  }
  return Error{};
}

// Gives cert the public key of from, copied as from encodes it. Setting it
// from the key itself would make OpenSSL 3.0 encode the key and decode it
// again, several times the cost of the copy. Only keys without algorithm
// parameters (RSA) are copied; false for others.
bool copyPublicKey(X509* cert, const X509& from) {
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int length = 0;
  X509_ALGOR* parameters = nullptr;
  if (!X509_PUBKEY_get0_param(nullptr, &bits, &length, &parameters, X509_get_X509_PUBKEY(&from))) {
    return false;
  }
  int parameterType = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm, &parameterType, &parameter, parameters);
  if (parameterType != V_ASN1_NULL && parameterType != V_ASN1_UNDEF) return false;
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> ownedAlgorithm(OBJ_dup(algorithm));
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(length)));
  if (!ownedAlgorithm || !copy ||
      !X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), ownedAlgorithm.get(), parameterType,
                              nullptr, copy, length)) {
    OPENSSL_free(copy);
    return false;
  }
  ownedAlgorithm.release();
  return true;
}

// A certificate after the profile for the given key, or for a fresh one
// when none is given, signed by the issuer, or by the key itself when there
// is none. With keyHolder, a certificate of the given key, the public key
// is copied from it and the certificate is kept as signed rather than read
// back from DER: no key is encoded or decoded, so issuing costs little more
// than the signature.
ErrorOr<SharedChainedKeyPair> issue(const CertificateProfile& profile, const ChainedKeyPair* issuer,
                                    SharedPrivateKey givenKey = nullptr,
                                    const X509* keyHolder = nullptr) {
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

  SharedPrivateKey key = std::move(givenKey);
  if (!key) {
    key = SharedPrivateKey(EVP_RSA_gen(kRsaKeyBits), EVP_PKEY_free);
    if (!key) return OpenSSLError("could not generate RSA key");
  }

  OwnedCert cert(X509_new());
  if (!cert) return OpenSSLError("x509: could not allocate certificate");
  const X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer->Cert.get()) : subject->get();
  if (auto err = setSerialNumber(cert.get(), profile.randomSerial)) return err;
  const bool publicKeyCopied = keyHolder && copyPublicKey(cert.get(), *keyHolder);
  if (!X509_set_version(cert.get(), X509_VERSION_3) ||
      !X509_set_subject_name(cert.get(), subject->get()) ||
      !X509_set_issuer_name(cert.get(), issuerName) ||
      (!publicKeyCopied && !X509_set_pubkey(cert.get(), key.get()))) {
    return OpenSSLError("x509: could not fill in certificate");
  }
  if (auto err = setValidity(cert.get())) return err;
  if (auto err = appendExtensions(cert.get(), profile, issuer)) return err;

  EVP_PKEY* signingKey = issuer ? issuer->PrivateKey.get() : key.get();
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) {
    return OpenSSLError("x509: could not sign certificate");
  }
  if (publicKeyCopied) {
    return std::make_shared<const ChainedKeyPair>(ChainedKeyPair{
        .PrivateKey = std::move(key), .Cert = SharedCertificate(cert.release(), X509_free)});
  }
  // Read back from DER, the form every certificate of the system is kept in.
  auto der = ToDER([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
  if (!der) return OpenSSLError("x509: could not encode certificate");
  auto parsed = ParseCertificateDER(*der);
  if (!parsed) return parsed.error();
  return std::make_shared<const ChainedKeyPair>(
      ChainedKeyPair{.PrivateKey = std::move(key), .Cert = std::move(*parsed)});
}

}  // namespace

ErrorOr<SharedChainedKeyPair> ServerCA::CreateCustomDomain(
    const std::optional<std::string>& customDomain) const {
  CertificateProfile profile{
      .organization = "Velka BankID", .dnsNames = {"localhost"}, .loopbackAddresses = true};
  if (customDomain) profile.dnsNames.push_back(*customDomain);
  return issue(profile, CA.get());
}

ErrorOr<SharedChainedKeyPair> ClientCA::Create(std::string_view commonName) const {
  return issue(
      {.organization = "Velka BankID client", .commonName = commonName, .loopbackAddresses = true},
      CA.get());
}

ErrorOr<SharedChainedKeyPair> UserCA::CreateUser(const ChainedKeyPair& userKey,
                                                 std::string_view personalNumber,
                                                 std::string_view givenName,
                                                 std::string_view surname) const {
  if (!userKey.PrivateKey || !userKey.Cert) {
    return Error("x509: a user certificate needs the users' key and its certificate");
  }
  const std::string name = std::string(givenName) + " " + std::string(surname);
  return issue(
      {.organization = "",
       .commonName = name,
       .person =
           PersonName{.givenName = givenName, .surname = surname, .serialNumber = personalNumber},
       .extendedKeyUsages = {},
       .randomSerial = true},
      CA.get(), userKey.PrivateKey, userKey.Cert.get());
}

ErrorOr<SharedChainedKeyPair> UserCA::CreateOcspSigner() const {
  return issue({.organization = "Velka BankID OCSP",
                .commonName = "ocsp-signer",
                .extendedKeyUsages = {NID_OCSP_sign},
                .randomSerial = true},
               CA.get());
}

ErrorOr<UserCA> newUserCA(std::string_view commonName) {
  auto ca = issue({.organization = "Velka BankID user CA",
                   .commonName = commonName,
                   .isCA = true,
                   .extendedKeyUsages = {}},
                  nullptr);
  if (!ca) return ca.error();
  return UserCA{.CA = std::move(*ca)};
}

ErrorOr<SharedChainedKeyPair> newUserKey(std::string_view commonName) {
  return issue({.organization = "Velka BankID user key",
                .commonName = commonName,
                .extendedKeyUsages = {},
                .randomSerial = true},
               nullptr);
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
