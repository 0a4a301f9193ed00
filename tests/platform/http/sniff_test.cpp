/*
 * Checks DetectContentType row by row, each row pairing some leading bytes with the exact MIME
 * string expected for them. Markup and known file signatures get a type of their own, and other
 * bytes are divided between plain text and application/octet-stream.
 */
#include "platform/http/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velka::http {
namespace {

TEST(DetectContentType, CommonCases) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  // The s suffix keeps the bytes after an embedded zero. A row without it is built from a const
  // char* and ends at the first zero, so the zip row passes only five bytes, up to and including
  // \x14.
  const Case cases[] = {
      {"<!DOCTYPE html>\n<html></html>", "text/html; charset=utf-8"},
      {" \n\t<HTML><body>", "text/html; charset=utf-8"},
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the tags that mark HTML
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"{\"pong\":true}\n", "text/plain; charset=utf-8"},
      {"plain text, ä\r\n", "text/plain; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04\x14\x00", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"\x30\x82\x05\x00\x02\x01\x03"s, "application/octet-stream"},  // DER, as in a .p12
      {"text\x00with a zero byte"s, "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace velka::http
