/*
 * Guesses a content type from the leading bytes of some data. DetectContentType goes from the
 * specific to the general: HTML tags and XML after leading blanks, then signatures that must sit
 * at the very first byte, then WebP, and last a scan for control bytes that parts text from
 * binary. The results are views of string literals, so they stay valid after the data is gone.
 */
#include "platform/http/sniff.hpp"

#include <array>

namespace velka::http {
namespace {

constexpr size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes that text does not hold.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) pass as text. So does every byte
  // from 0x20 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view skipWhitespace(std::string_view data) {
  while (!data.empty() && isWhitespace(static_cast<unsigned char>(data.front()))) {
    data.remove_prefix(1);
  }
  return data;
}

// An HTML tag name compared without regard to case and followed by a blank or '>'.
bool startsWithHtmlTag(std::string_view data, std::string_view tag) {
  // Equal sizes fail too, as the byte after the tag has to be there to be checked.
  if (data.size() <= tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 makes a lower-case letter upper-case: 'h' (0x68) becomes 'H' (0x48). This
    // is done only where the tag has a letter, so '<', '!' and digits must match exactly, and the
    // tags in the table must be upper-case.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char next = data[tag.size()];
  // Keeps a short tag from matching a longer word: "<b" in "<br>" is followed by 'r', so "<B"
  // fails and "<BR" matches later.
  return next == ' ' || next == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view contentType;
};

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

// The sv suffix is needed: it keeps the length of literals that hold zero bytes. Made from a plain
// char pointer, a prefix starting with \x00 would be empty and match all data.
const Signature kExactSignatures[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

bool isWebp(std::string_view data) {
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped; 14 is the end of the
  // second comparison, 8 + 6.
  return data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP";
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  std::string_view content = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (startsWithHtmlTag(content, tag)) return "text/html; charset=utf-8";
  }
  if (content.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& signature : kExactSignatures) {
    if (data.starts_with(signature.prefix)) return signature.contentType;
  }
  if (isWebp(data)) return "image/webp";

  // Empty data, or data of blanks only, has nothing to scan and ends up as plain text.
  for (char c : content) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velka::http
