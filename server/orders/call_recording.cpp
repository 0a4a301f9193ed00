/*
 * Runs around each served call, copies what was asked and answered into a journal::Call, and
 * passes that on to the timeline, the review and the journal. Bodies are read leniently: one that
 * is no JSON object becomes an empty object, so the lookups find nothing and the call is still
 * recorded. The order reference found in the bodies decides whether a timeline entry can be made.
 * CreatedNote uses the same helpers to build the note of a new order.
 */
#include "server/orders/call_recording.hpp"

#include <optional>

#include <boost/json/parse.hpp>

#include "server/orders/client_name.hpp"
#include "server/timeline/entry.hpp"

namespace velka::orders {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The body as a JSON object; an empty object when it is none.
json::object objectOf(std::string_view body) {
  if (body.empty() || body.front() != '{') return {};
  // With an error code passed in, parse reports malformed text through it and does not throw, so a
  // bad body cannot end the call here.
  boost::system::error_code failed;
  json::value value = json::parse(body, failed);
  if (failed || !value.is_object()) return {};
  return std::move(value.get_object());
}

// The text member, when present and not empty.
std::optional<std::string> textMember(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (!member || !member->is_string() || member->get_string().empty()) return std::nullopt;
  return std::string(member->get_string());
}

// Copies a value of any JSON type as it is, null included. An absent name adds nothing to the
// target, so notes hold no placeholder members.
void copyMember(const json::object& from, json::object& to, std::string_view name) {
  if (const json::value* member = from.if_contains(name)) to[name] = *member;
}

// "/rp/v6.0/phone/auth" is "6.0"; "" for a path of no version.
std::string_view versionOf(std::string_view path) {
  if (path.starts_with("/rp/v5.1/")) return "5.1";
  if (path.starts_with("/rp/v6.0/")) return "6.0";
  return "";
}

// What an answered call adds to its order's timeline: a refusal or a
// cancel. A made or collected order's note is kept in the call's own write.
std::optional<db::TimelineEntry> timelineEntry(const journal::Call& call,
                                               const json::object& answer) {
  // A call that names no order has no timeline to go to, and a path outside both versions, such as
  // /_/ping, is left out as well.
  if (!call.orderRef || versionOf(call.path).empty()) return std::nullopt;
  // The entry is dated when the call was answered, not when it came in. The cast drops the
  // fraction: a call begun at 1000 that took 12.7 ms gives 1012.
  const int64_t answered = timeline::MillisOf(call.time) + static_cast<int64_t>(call.ms);
  if (call.status >= 400) {
    json::object detail{{"endpoint", call.path}, {"status", call.status}};
    if (call.errorCode) detail["errorCode"] = *call.errorCode;
    copyMember(answer, detail, "details");
    return timeline::Entry(*call.orderRef, "refused", detail, answered);
  }
  if (call.status == 200 && call.path.ends_with("/cancel")) {
    return timeline::Entry(*call.orderRef, "cancel", json::object{}, answered);
  }
  return std::nullopt;
}

}  // namespace

http::Router::Around RecordingCalls(std::shared_ptr<journal::Journal> journal,
                                    std::shared_ptr<timeline::Recorder> timeline,
                                    std::shared_ptr<review::Reviewer> review) {
  return [journal = std::move(journal), timeline = std::move(timeline), review = std::move(review)](
             http::Request& request,
             const http::Handler& serve) -> asio::awaitable<http::Response> {
    // The steady clock measures the duration because the system clock may be set while the call
    // runs; the system clock gives only the start time.
    const auto began = std::chrono::steady_clock::now();
    journal::Call call{.time = std::chrono::system_clock::now(),
                       .method = request.method,
                       .path = request.path,
                       .body = request.body};
    if (auto name = getClientName(request)) call.client = std::move(*name);
    // Read before serving, since the handler receives the request by mutable reference.
    const json::object asked = objectOf(request.body);
    http::Response response = co_await serve(request);
    call.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    call.status = response.status;
    // A collect's answer, the most common and the largest, is read only
    // when it refuses.
    const bool collected = response.status == 200 && request.path.ends_with("/collect");
    const json::object answer = collected ? json::object{} : objectOf(response.body);
    if (response.status >= 400) call.errorCode = textMember(answer, "errorCode");
    // The order named in the request comes first. A call that creates an order names none, so its
    // reference is taken from the 200 answer; if it is refused, the reference stays unset.
    call.orderRef = textMember(asked, "orderRef");
    if (!call.orderRef && response.status == 200) call.orderRef = textMember(answer, "orderRef");
    if (auto entry = timelineEntry(call, answer)) timeline->Note(std::move(*entry));
    review->NoteCall(call, asked, response.body);
    // Must come last: it moves the call away, and the timeline entry and the review both read it.
    journal->Record(std::move(call));
    co_return response;
  };
}

std::string CreatedNote(std::string_view path, std::string_view body, int64_t arrived) {
  const json::object request = objectOf(body);
  json::object detail{{"endpoint", path}, {"version", versionOf(path)}};
  // Only these members are copied, so the text to sign stays out of the note.
  for (std::string_view asked :
       {"personalNumber", "requirement", "userVisibleDataFormat", "callInitiator", "endUserIp"}) {
    copyMember(request, detail, asked);
  }
  return timeline::RowNoteText("created", detail, arrived);
}

}  // namespace velka::orders
