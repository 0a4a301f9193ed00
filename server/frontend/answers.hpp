#pragma once

#include <string>
#include <type_traits>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "platform/json/encode.hpp"

// The one place where the web service's answers are made: its JSON answers,
// and its failures as plain text with the status that says whose fault it
// is, or as JSON for the APIs that test suites call.
namespace velka::frontend {

// A JSON answer, never cached: Content-Type "application/json", the value
// (a JSON value, or a record the JSON encoder describes) and a line feed.
template <typename T>
http::Response JsonAnswer(int status, const T& body) {
  http::Response response;
  response.status = status;
  response.Set("Content-Type", "application/json");
  response.Set("Cache-Control", "no-cache");
  if constexpr (std::is_convertible_v<const T&, boost::json::value>) {
    response.body = boost::json::serialize(boost::json::value(body));
  } else {
    response.body = json::Encode(body);
  }
  response.body += '\n';
  return response;
}

// Bind, finalize, the long polls and the admin poll are called from other
// origins' test pages; their answers allow that and are never cached.
http::Response CrossOrigin(http::Response response);

// 400: the request lacks or garbles what the handler needs; the text says
// what (a missing parameter, the JSON reader's message, ...).
http::Response BadRequest(std::string why);
// 404: no order matches the request's reference or token.
http::Response UnknownOrder(std::string what);
// 409 "order already finished": a finished order stays as it is.
http::Response OrderFinished();
// 500 "could not fetch last: <error>": a long poll's look-up failed.
http::Response FetchLastFailed(const Error& error);
// 500 "could not long poll: <error>": the hub dropped the waiting poll.
http::Response LongPollFailed(const Error& error);
// 500 with the renderer's message: a page could not be rendered.
http::Response RenderFailed(const Error& error);
// 500 "could not render after timeout: <error>": an admin poll could not
// render its list.
http::Response AdminPollRenderFailed(const Error& error);

// The scenario and user APIs refuse test suites in the order API's JSON
// form: {"errorCode":…,"details":…} with the status.
http::Response JsonRefusal(int status, std::string errorCode, std::string details);
// 405 in that form, with the methods the path takes, which Allow lists.
http::Response JsonMethodNotAllowed(std::string allowed);
// 405 in plain text, "use " and the allowed methods, which Allow lists.
http::Response MethodNotAllowed(std::string allowed);

}  // namespace velka::frontend
