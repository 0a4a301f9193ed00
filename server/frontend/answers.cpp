#include "server/frontend/answers.hpp"

#include <fmt/core.h>
#include <boost/json/serialize.hpp>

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

http::Response scenarioRefused(int status, std::string errorCode, std::string details) {
  http::Response response;
  response.status = status;
  response.Set("Content-Type", "application/json");
  response.body = boost::json::serialize(
      boost::json::object{{"errorCode", std::move(errorCode)}, {"details", std::move(details)}});
  response.body += '\n';
  return response;
}

http::Response methodNotAllowed(std::string allowed) {
  http::Response response = http::TextError(405, "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

http::Response scenarioMethodNotAllowed(std::string allowed) {
  http::Response response = scenarioRefused(405, "methodNotAllowed", "use " + allowed);
  response.Set("Allow", std::move(allowed));
  return response;
}

}  // namespace velka::frontend
