#include "server/frontend/answers.hpp"

#include <fmt/core.h>

namespace velka::frontend {

http::Response crossOrigin(http::Response response) {
  response.Set("Access-Control-Allow-Origin", "*");
  response.Set("Access-Control-Allow-Headers", "*");
  response.Set("Cache-Control", "no-cache");
  return response;
}

http::Response badRequest(std::string why) { return http::TextError(400, std::move(why)); }

http::Response unknownOrder(std::string what) { return http::TextError(404, std::move(what)); }

http::Response orderFinished() { return http::TextError(409, "order already finished"); }

http::Response fetchLastFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not fetch last: {}", error.message()));
}

http::Response longPollFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not long poll: {}", error.message()));
}

http::Response renderFailed(const Error& error) { return http::TextError(500, error.message()); }

http::Response adminPollRenderFailed(const Error& error) {
  return http::TextError(500, fmt::format("could not render after timeout: {}", error.message()));
}

http::Response jsonRefusal(int status, std::string errorCode, std::string details) {
  return jsonAnswer(status, boost::json::object{{"errorCode", std::move(errorCode)},
                                                {"details", std::move(details)}});
}

http::Response methodNotAllowed(std::string allowed) {
  http::Response response = http::TextError(405, "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

http::Response jsonMethodNotAllowed(std::string allowed) {
  http::Response response = jsonRefusal(405, "methodNotAllowed", "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

}  // namespace velka::frontend
