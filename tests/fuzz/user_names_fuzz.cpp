// The names a tester gives a personal number (the body of PUT
// /users/{personalNumber}), and the user certificate that carries them.
// Besides crashes it stops when names are taken that are not text of 1 to
// 100 bytes without control characters, or blank, when the name is not the
// given name and the surname with a space between, or when a certificate
// issued for the names does not carry exactly them in its subject, as
// strings of the types it says, and read back from DER.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/utf8/utf8.hpp"
#include "server/certificates.hpp"
#include "server/frontend/user_names_body.hpp"
#include "server/openssl_helpers.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace frontend = velka::frontend;
namespace server = velka::server;

struct Authority {
  server::UserCA ca;
  server::SharedChainedKeyPair userKey;
};

// Made once: a key pair takes far longer than an input.
const Authority& authority() {
  static const Authority made = [] {
    auto ca = server::newUserCA("user-ca");
    auto key = server::newUserKey("user-key");
    Require(ca.ok() && key.ok(), "the user authority is made");
    return Authority{.ca = std::move(*ca), .userKey = *key};
  }();
  return made;
}

bool isPrintableString(std::string_view text) {
  for (char c : text) {
    const bool alphanumeric =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && std::string_view(" '()+,-./:=?").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The one attribute of the subject with the nid: its text, if its string
// type is PrintableString or UTF8String and the text fits that type.
std::optional<std::string> attribute(const X509_NAME& name, int nid) {
  const int at = X509_NAME_get_index_by_NID(&name, nid, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(&name, nid, at) >= 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(&name, at));
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_PRINTABLESTRING:
      if (!isPrintableString(text)) return std::nullopt;
      return text;
    case V_ASN1_UTF8STRING:
      if (!velka::utf8::IsValid(text)) return std::nullopt;
      return text;
    default:
      return std::nullopt;
  }
}

void checkCertificate(const velka::orders::UserNames& names) {
  const Authority& made = authority();
  auto issued = made.ca.CreateUser(*made.userKey, "199001011234", names.givenName, names.surname);
  Require(issued.ok(), "a certificate is issued for names taken");
  auto der =
      server::ToDER([&](unsigned char** out) { return i2d_X509((*issued)->Cert.get(), out); });
  Require(der.has_value(), "the certificate is written as DER");
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> read(
      d2i_X509(nullptr, &bytes, static_cast<long>(der->size())), X509_free);
  Require(read != nullptr, "the certificate reads back from DER");
  const X509_NAME& subject = *X509_get_subject_name(read.get());
  Require(attribute(subject, NID_givenName) == names.givenName,
          "the subject carries the given name");
  Require(attribute(subject, NID_surname) == names.surname, "the subject carries the surname");
  Require(attribute(subject, NID_commonName) == names.name,
          "the subject's common name is the name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto names = frontend::ParseUserNamesBody(body);
  if (!names) {
    Require(!names.error().message().empty(), "a refusal has a message");
    Require(velka::utf8::IsValid(names.error().message()), "a refusal is valid UTF-8");
    return 0;
  }
  for (const std::string* name : {&names->givenName, &names->surname}) {
    Require(!name->empty() && name->size() <= frontend::kMaxNameLength, "a name is 1 to 100 bytes");
    Require(velka::utf8::IsValid(*name), "a name is valid UTF-8");
    Require(name->find_first_not_of(' ') != std::string::npos, "a name is not blank");
    for (unsigned char c : *name) {
      Require(c >= 0x20 && c != 0x7f, "a name has no control characters");
    }
  }
  Require(names->name == names->givenName + " " + names->surname,
          "the name is the given name and the surname");
  checkCertificate(*names);
  return 0;
}
