// Names a tester gives a personal number, on the web port: PUT
// /users/{personalNumber} with {"givenName":…,"surname":…} sets them for the
// completion data of its orders and for its user certificate when that is
// made; DELETE takes them back to the ones derived from the number; GET
// says which are in effect.

#include <algorithm>

#include <boost/json/object.hpp>

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/user_names_body.hpp"
#include "server/orders/user_names.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "/users/";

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

http::Response namesAnswer(const std::string& number, const orders::UserNames& names, bool given) {
  return JsonAnswer(200, json::object{{"personalNumber", number},
                                      {"givenName", names.givenName},
                                      {"surname", names.surname},
                                      {"name", names.name},
                                      {"given", given}});
}

}  // namespace

asio::awaitable<http::Response> App::userNamesHandler(http::Request& request) {
  const std::optional<std::string> number = personalNumberOf(request.path);
  if (!number) {
    co_return JsonRefusal(404, "notFound", "use /users/{personalNumber}, twelve digits");
  }
  if (request.method == "PUT") {
    auto names = ParseUserNamesBody(request.body);
    if (!names) co_return JsonRefusal(400, "invalidParameters", names.error().message());
    const db::UserName row{
        .PersonalNumber = *number, .GivenName = names->givenName, .Surname = names->surname};
    db::WriteQuery write = [&row](db::Tx& tx) { return tx.InsertUserNames({row}); };
    co_await dbContext_.MustWriteAsync(std::move(write));
    co_return namesAnswer(*number, *names, true);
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
    if (!removed) co_return JsonRefusal(404, "notFound", "no names given for " + *number);
    co_return namesAnswer(*number, orders::NamesOf(*number), false);
  }
  if (request.method == "GET" || request.method == "HEAD") {
    auto tx = dbContext_.BeginRO();
    auto last = tx->LastUserName(*number);
    const orders::UserNames names = orders::NamesIn(*tx, *number);
    const bool given = last && *last && (*last)->GivenName;
    co_return namesAnswer(*number, names, given);
  }
  co_return JsonMethodNotAllowed("GET, PUT, DELETE");
}

}  // namespace velka::frontend
