// What the load generators share: JSON requests and the string members of
// their answers, one HTTP/1.1 exchange on a kept-alive stream (plain or TLS)
// whose answers carry a Content-Length body, and the percentile of sorted
// latencies.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench {

namespace asio = boost::asio;

// Reads "--name value" pairs into the named texts and numbers. An unknown
// name, or a required text left empty or a number below 1 afterwards, prints
// the usage and ends the program with status 2.
// Numbers must be positive, those of mayBeZero at least zero.
inline void parseOptions(int argc, char** argv, const std::map<std::string, std::string*>& texts,
                         const std::map<std::string, int*>& numbers,
                         const std::vector<std::string*>& required, const char* usage,
                         const std::vector<int*>& mayBeZero = {}) {
  bool bad = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (auto text = texts.find(name); text != texts.end()) {
      *text->second = argv[i + 1];
    } else if (auto number = numbers.find(name); number != numbers.end()) {
      *number->second = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      bad = true;
    }
  }
  for (const std::string* text : required) bad = bad || text->empty();
  for (const auto& [name, number] : numbers) {
    const bool zeroAllowed =
        std::find(mayBeZero.begin(), mayBeZero.end(), number) != mayBeZero.end();
    bad = bad || *number < (zeroAllowed ? 0 : 1);
  }
  if (bad) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
}

inline size_t contentLength(std::string_view headers) {
  // Header names are matched without regard to case.
  std::string lower(headers);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  auto begin = lower.data() + at + 17;
  while (*begin == ' ') ++begin;
  size_t length = 0;
  std::from_chars(begin, lower.data() + lower.size(), length);
  return length;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Writes the request and reads one whole answer into `answer`; the bytes of
// the answer leave `buffer`. Sets `error` when the connection failed.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, asio::streambuf& buffer, const std::string& request,
                               Answer& answer, boost::system::error_code& error) {
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  size_t headerBytes = co_await asio::async_read_until(
      stream, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  auto view = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  size_t total = headerBytes + contentLength(view().substr(0, headerBytes));
  if (buffer.size() < total) {
    co_await asio::async_read(stream, buffer, asio::transfer_exactly(total - buffer.size()),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
  std::string_view data = view();
  // "HTTP/1.1 200 OK": the code follows the first space.
  answer.status = 0;
  if (auto space = data.find(' '); space != std::string_view::npos && space + 4 <= data.size()) {
    std::from_chars(data.data() + space + 1, data.data() + space + 4, answer.status);
  }
  answer.body.assign(data.substr(headerBytes, total - headerBytes));
  buffer.consume(total);
}

// A POST of a JSON body on a kept-alive connection.
inline std::string postJson(std::string_view host, std::string_view path, std::string_view body) {
  std::string request = "POST ";
  request.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return request;
}

// The string value of a top-level member of a compact JSON object; empty
// when it is missing.
inline std::string stringMember(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  auto at = json.find(key);
  if (at == std::string_view::npos) return {};
  at = json.find_first_not_of(" \t\r\n:", at + key.size());
  if (at == std::string_view::npos || json[at] != '"') return {};
  auto end = json.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(json.substr(at + 1, end - at - 1));
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace bench
