/*
 * Turns the body of a names request into a UserNames. It must parse to a JSON object, then hold no
 * unknown member, and only then are givenName and surname checked, in that order. The first fault
 * ends the work, so a body with several reports just one.
 */
#include "server/frontend/user_names_body.hpp"

#include <algorithm>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

namespace velka::frontend {

namespace json = boost::json;

namespace {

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
  // The cast matters where char is signed: a byte of a UTF-8 letter, such as 0xC3, would be
  // negative there, count as below 0x20 and be refused.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(fmt::format("{}: control characters", member));
  }
  out = std::string(text);
  return {};
}

}  // namespace

ErrorOr<orders::UserNames> ParseUserNamesBody(std::string_view body) {
  boost::system::error_code failed;
  json::value parsed = json::parse(body, failed);
  if (failed || !parsed.is_object()) return Error("the body is not a JSON object");
  const json::object& object = parsed.as_object();
  // Runs before the names are checked, so a misspelt member is itself named: "givenname" gives
  // "givenname: unknown field", not "givenName: missing".
  for (const auto& member : object) {
    if (member.key() != "givenName" && member.key() != "surname") {
      return Error(fmt::format("{}: unknown field", std::string_view(member.key())));
    }
  }
  orders::UserNames names;
  if (Error err = checkName(object, "givenName", names.givenName)) return err;
  if (Error err = checkName(object, "surname", names.surname)) return err;
  names.name = names.givenName + " " + names.surname;
  return names;
}

}  // namespace velka::frontend
