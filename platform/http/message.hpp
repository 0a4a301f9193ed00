#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.hpp"

namespace velka::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

class ClientSignal;  // platform/http/client_signal.hpp

struct Request {
  std::string method;    // as sent: "GET", "POST", ...
  std::string target;    // as sent: "/a/b?x=1"
  std::string path;      // percent-decoded path of the target
  std::string rawQuery;  // the text after '?', not decoded
  Headers headers;       // as received, in order
  std::string body;
  std::string remoteAddress;  // "ip:port" of the peer, "[::1]:port" for IPv6
  bool tls = false;           // came in over TLS
  // DER of every certificate the peer presented, leaf first (TLS only).
  std::vector<std::string> peerCertificates;
  // Set by the server: how the connection tells that its client went away.
  std::shared_ptr<ClientSignal> clientSignal;

  // Case-insensitive name; the first value.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  // True when the parameter is present, also with an empty value.
  bool HasQuery(std::string_view name) const;
  // Like Go's Request.FormValue: for POST, PUT and PATCH with an
  // application/x-www-form-urlencoded body the body's values come before the
  // query's; for a multipart/form-data body (any method) the query's values
  // come first, then the values of the parts that are not files.
  std::string FormValue(std::string_view name) const;
  // Like Go's Request.PostFormValue: the same body values, the query left out.
  std::string PostFormValue(std::string_view name) const;

  // Completes once the client has gone away: it closed or reset the
  // connection, or sent no more and shut its side down. Meant to be raced
  // against what a handler waits for, e.g.
  //   co_await (timer.async_wait(use_awaitable) || request.ClientGone());
  // When cancelled before that, it ends with operation_aborted like any asio
  // operation. Use it on the handler's own coroutine. A request that did not
  // come over a connection (no clientSignal) never sees its client go.
  // Defined in client_signal.cpp.
  boost::asio::awaitable<void> ClientGone() const;
  bool ClientIsGone() const;
};

// Sends a streamed answer piece by piece. Given to a Response's stream function.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends text to the client at once, the status line and headers with the
  // first piece. An error when the client is gone or the write failed; the
  // stream function should return then.
  virtual boost::asio::awaitable<Error> Write(std::string_view text) = 0;
  // As Request::ClientGone.
  virtual boost::asio::awaitable<void> ClientGone() = 0;
};

using StreamFunction = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  Headers headers;  // sent in this order
  std::string body;
  // When set, the answer is streamed (chunked) instead of sending body: the
  // server calls it once, and the answer ends when it returns. A HEAD request
  // gets the headers only, without calling it.
  StreamFunction stream;
  // When set, run once the whole answer has been written, before the
  // connection reads its next request; not run when writing failed.
  std::function<boost::asio::awaitable<void>()> afterWrite;

  // Replaces every header of that name (case-insensitive) by one with value.
  void Set(std::string name, std::string value);
  // Adds one more header of that name.
  void Add(std::string name, std::string value);
  // Case-insensitive; the first value.
  std::optional<std::string_view> Get(std::string_view name) const;
};

// Go's status texts ("Not Found"); "" for codes it does not name.
std::string_view StatusText(int status);

// The plain-text error answer: status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", body = message + "\n".
Response TextError(int status, std::string_view message);

// Like Go's http.Redirect: a location without scheme and host is made absolute
// against the directory of the request path and cleaned (a trailing slash and
// the query kept). GET and HEAD get "Content-Type: text/html; charset=utf-8",
// GET also a short HTML body with the link.
Response Redirect(const Request& request, std::string_view location, int status);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace velka::http
