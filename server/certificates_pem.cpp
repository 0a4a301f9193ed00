#include "server/certificates.hpp"

#include <cstdint>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/base64/base64.hpp"
#include "server/openssl_helpers.hpp"

namespace velka::server {
namespace {

constexpr std::string_view kPemBegin = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kCertificateType = "CERTIFICATE";
constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";

std::string encodePEM(std::string_view type, std::string_view der) {
  std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), BytesOf(der),
                               static_cast<int>(der.size()));
  encoded.resize(static_cast<size_t>(length));

  std::string pem;
  pem.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t at = 0; at < encoded.size(); at += 64) {
    pem.append(encoded, at, 64).push_back('\n');
  }
  pem.append("-----END ").append(type).append("-----\n");
  return pem;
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

struct PemBlock {
  std::string type;
  std::string bytes;
  std::string_view rest;  // what follows the end line and its line ending
};

// The first well-formed PEM block in data, the RFC 7468 way: a begin line
// at the start of data or of a line, optional "Name: value" header lines
// (skipped), base64, and an end line of the same type with nothing but
// blanks after it. A malformed candidate is passed over and the search goes
// on from its begin line.
std::optional<PemBlock> decodeFirstPEMBlock(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemBegin.substr(1))) {
      rest.remove_prefix(kPemBegin.size() - 1);
    } else if (size_t at = rest.find(kPemBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemBegin.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterTypeLine] = splitLine(rest);
    rest = afterTypeLine;
    if (!typeLine.ends_with(kPemDashes)) continue;
    typeLine.remove_suffix(kPemDashes.size());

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
    if (!hasHeaders && rest.starts_with(kPemEnd.substr(1))) {
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }

    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const size_t endTrailerLength = typeLine.size() + kPemDashes.size();
    if (endTrailer.size() < endTrailerLength) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLength);
    endTrailer = endTrailer.substr(0, endTrailerLength);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemDashes)) continue;
    if (!splitLine(restOfEndLine).first.empty()) continue;

    auto bytes = base64::Decode(rest.substr(0, endIndex), "\r\n \t");
    if (!bytes) continue;
    return PemBlock{.type = std::string(typeLine),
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

ErrorOr<SharedPrivateKey> parsePKCS8DER(std::string_view der) {
  const unsigned char* next = BytesOf(der);
  OwnedPKCS8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(der.size())));
  if (!info) return OpenSSLError("could not parse PKCS#8 private key");
  if (next != BytesOf(der) + der.size()) {
    return Error("could not parse PKCS#8 private key: trailing data");
  }
  OwnedKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return OpenSSLError("could not parse PKCS#8 private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error("could not convert parsed key to RSA");
  return SharedPrivateKey(key.release(), EVP_PKEY_free);
}

}  // namespace

std::string ToCertificatePEM(const X509& cert) {
  auto der = ToDER([&](unsigned char** out) { return i2d_X509(&cert, out); });
  if (!der) {
    ERR_clear_error();
    return {};
  }
  return encodePEM(kCertificateType, *der);
}

ErrorOr<std::string> ToPrivateKeyPEM(const EVP_PKEY& key) {
  OwnedPKCS8 info(EVP_PKEY2PKCS8(&key));
  if (!info) return OpenSSLError("could not marshal private key as PKCS#8");
  auto der = ToDER([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), out); });
  if (!der) return OpenSSLError("could not encode PKCS#8 private key");
  return encodePEM(kPrivateKeyType, *der);
}

ErrorOr<SharedCertificate> ParseCertificatePEM(std::string_view pem) {
  auto der = decodeOnlyPEMBlock(pem, kCertificateType);
  if (!der) return Error("failed to decode PEM block containing certificate");
  return ParseCertificateDER(*der);
}

ErrorOr<SharedPrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  auto der = decodeOnlyPEMBlock(pem, kPrivateKeyType);
  if (!der) return Error("failed to decode PEM block containing private key");
  return parsePKCS8DER(*der);
}

}  // namespace velka::server
