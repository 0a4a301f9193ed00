#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"

// The one place where the web service's failures become answers: plain text
// with the status that says whose fault it is.
namespace velka::frontend {

// Bind, finalize, the long polls and the admin poll are called from other
// origins' test pages; their answers allow that and are never cached.
http::Response crossOrigin(http::Response response);

// 400: the request lacks or garbles what the handler needs; the text says
// what (a missing parameter, the JSON reader's message, ...).
http::Response badRequest(std::string why);
// 404: no order matches the request's reference or token.
http::Response unknownOrder(std::string what);
// 409 "order already finished": a finished order stays as it is.
http::Response orderFinished();
// 500 "could not fetch last: <error>": a long poll's look-up failed.
http::Response fetchLastFailed(const Error& error);
// 500 "could not long poll: <error>": the hub dropped the waiting poll.
http::Response longPollFailed(const Error& error);
// 500 with the renderer's message: a page could not be rendered.
http::Response renderFailed(const Error& error);
// 500 "could not render after timeout: <error>": an admin poll could not
// render its list.
http::Response adminPollRenderFailed(const Error& error);

// The scenario API answers test suites in the order API's JSON form:
// {"errorCode":…,"details":…} with the status.
http::Response scenarioRefused(int status, std::string errorCode, std::string details);
// 405 with the methods the path takes.
http::Response scenarioMethodNotAllowed(std::string allowed);
// 405 in plain text, "use " and the allowed methods, which Allow lists.
http::Response methodNotAllowed(std::string allowed);

}  // namespace velka::frontend
