// Names a tester gives a personal number, on the web port: PUT
// /users/{personalNumber} with {"givenName":…,"surname":…} sets them for the
// completion data of its orders and for its user certificate when that is
// made; DELETE takes them back to the ones derived from the number; GET
// says which are in effect.

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8/utf8.hpp"
#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/orders/user_names.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "/users/";
constexpr size_t kMaxNameLength = 100;  // bytes of UTF-8

// Twelve digits, with or without Velka's "ic" or "pc", as the number the
// completion data gives.
std::optional<std::string> personalNumberOf(std::string_view path) {
  const std::string number = orders::CompletionPersonalNumber(path.substr(kPrefix.size()));
  if (number.size() != 12 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return number;
}

// A name: text of 1 to 100 bytes, no control characters, not only spaces.
Error checkName(const json::object& body, std::string_view member, std::string& out) {
  const json::value* value = body.if_contains(member);
  if (!value) return Error(fmt::format("{}: missing", member));
  if (!value->is_string()) return Error(fmt::format("{}: not a string", member));
  const std::string_view text = value->as_string();
  if (text.empty() || text.size() > kMaxNameLength) {
    return Error(fmt::format("{}: must be 1 to {} bytes", member, kMaxNameLength));
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; })) {
    return Error(fmt::format("{}: blank", member));
  }
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(fmt::format("{}: control characters", member));
  }
  out = std::string(text);
  return {};
}

ErrorOr<db::UserName> parseNames(const std::string& number, std::string_view body) {
  boost::system::error_code failed;
  json::value parsed = json::parse(body, failed);
  if (failed || !parsed.is_object()) return Error("the body is not a JSON object");
  const json::object& object = parsed.as_object();
  for (const auto& member : object) {
    if (member.key() != "givenName" && member.key() != "surname") {
      return Error(fmt::format("{}: unknown field", std::string_view(member.key())));
    }
  }
  std::string givenName, surname;
  if (Error err = checkName(object, "givenName", givenName)) return err;
  if (Error err = checkName(object, "surname", surname)) return err;
  return db::UserName{.PersonalNumber = number, .GivenName = givenName, .Surname = surname};
}

http::Response namesAnswer(const std::string& number, const orders::UserNames& names, bool given) {
  return jsonAnswer(200, json::object{{"personalNumber", number},
                                      {"givenName", names.givenName},
                                      {"surname", names.surname},
                                      {"name", names.name},
                                      {"given", given}});
}

}  // namespace

asio::awaitable<http::Response> App::userNamesHandler(http::Request& request) {
  const std::optional<std::string> number = personalNumberOf(request.path);
  if (!number) {
    co_return jsonRefusal(404, "notFound", "use /users/{personalNumber}, twelve digits");
  }
  if (request.method == "PUT") {
    auto names = parseNames(*number, request.body);
    if (!names) co_return jsonRefusal(400, "invalidParameters", names.error().message());
    db::WriteQuery write = [&names](db::Tx& tx) { return tx.InsertUserNames({*names}); };
    co_await dbContext_.MustWriteAsync(std::move(write));
    orders::UserNames given{.givenName = *names->GivenName, .surname = *names->Surname};
    given.name = given.givenName + " " + given.surname;
    co_return namesAnswer(*number, given, true);
  }
  if (request.method == "DELETE") {
    bool removed = false;
    db::WriteQuery write = [&](db::Tx& tx) -> Error {
      auto last = tx.LastUserName(*number);
      if (!last) return last.error();
      if (!*last || !(*last)->GivenName) return {};
      removed = true;
      return tx.InsertUserNames({db::UserName{.PersonalNumber = *number}});
    };
    co_await dbContext_.MustWriteAsync(std::move(write));
    if (!removed) co_return jsonRefusal(404, "notFound", "no names given for " + *number);
    co_return namesAnswer(*number, orders::NamesOf(*number), false);
  }
  if (request.method == "GET" || request.method == "HEAD") {
    auto tx = dbContext_.BeginRO();
    auto last = tx->LastUserName(*number);
    const orders::UserNames names = orders::NamesIn(*tx, *number);
    const bool given = last && *last && (*last)->GivenName;
    co_return namesAnswer(*number, names, given);
  }
  co_return jsonMethodNotAllowed("GET, PUT, DELETE");
}

}  // namespace velka::frontend
