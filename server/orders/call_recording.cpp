#include "server/orders/call_recording.hpp"

#include <boost/json/parse.hpp>

#include "server/orders/client_name.hpp"

namespace velka::orders {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The text member of a JSON object body; none when the body is no object or
// lacks it.
std::optional<std::string> textMember(std::string_view body, std::string_view name) {
  if (body.empty() || body.front() != '{') return std::nullopt;
  boost::system::error_code failed;
  const json::value value = json::parse(body, failed);
  if (failed || !value.is_object()) return std::nullopt;
  const json::value* member = value.get_object().if_contains(name);
  if (!member || !member->is_string() || member->get_string().empty()) return std::nullopt;
  return std::string(member->get_string());
}

}  // namespace

http::Router::Around RecordingCalls(std::shared_ptr<journal::Journal> journal) {
  return [journal = std::move(journal)](
             http::Request& request,
             const http::Handler& serve) -> asio::awaitable<http::Response> {
    const auto began = std::chrono::steady_clock::now();
    journal::Call call{.time = std::chrono::system_clock::now(),
                       .method = request.method,
                       .path = request.path,
                       .body = request.body};
    if (auto name = getClientName(request)) call.client = std::move(*name);
    http::Response response = co_await serve(request);
    call.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    call.status = response.status;
    if (response.status >= 400) call.errorCode = textMember(response.body, "errorCode");
    call.orderRef = textMember(request.body, "orderRef");
    if (!call.orderRef && response.status == 200) {
      call.orderRef = textMember(response.body, "orderRef");
    }
    journal->Record(std::move(call));
    co_return response;
  };
}

}  // namespace velka::orders
