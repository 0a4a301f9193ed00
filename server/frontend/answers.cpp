/*
 * Turns the outcome of a request into a finished http::Response. The refusals go through
 * http::TextError or, by way of JsonRefusal, through JsonAnswer, so callers supply the detail
 * while status and wording are fixed here. CrossOrigin works on an answer that is already built
 * and only sets headers on it, so it wraps the result of another maker.
 */
#include "server/frontend/answers.hpp"

#include <fmt/core.h>

namespace velka::frontend {

http::Response CrossOrigin(http::Response response) {
  response.Set("Access-Control-Allow-Origin", "*");
  response.Set("Access-Control-Allow-Headers", "*");
  response.Set("Cache-Control", "no-cache");
  return response;
}

http::Response BadRequest(std::string why) { return http::TextError(400, std::move(why)); }

http::Response UnknownOrder(std::string what) { return http::TextError(404, std::move(what)); }

http::Response OrderFinished() { return http::TextError(409, "order already finished"); }

http::Response FetchLastFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not fetch last: {}", error.message()));
}

http::Response LongPollFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not long poll: {}", error.message()));
}

http::Response RenderFailed(const Error& error) { return http::TextError(500, error.message()); }

http::Response AdminPollRenderFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not render after timeout: {}", error.message()));
}

http::Response JsonRefusal(int status, std::string errorCode, std::string details) {
  return JsonAnswer(status, boost::json::object{{"errorCode", std::move(errorCode)},
                                                {"details", std::move(details)}});
}

http::Response MethodNotAllowed(std::string allowed) {
  // The text copies the list before the next step moves it into the header; in the other order it
  // could read an emptied string. For "GET, POST" the body says "use GET, POST".
  http::Response response = http::TextError(405, "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

http::Response JsonMethodNotAllowed(std::string allowed) {
  http::Response response = JsonRefusal(405, "methodNotAllowed", "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

}  // namespace velka::frontend
