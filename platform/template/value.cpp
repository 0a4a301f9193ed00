/*
 * Builds list, map and ready-made HTML values, and answers what is asked of a value: its truth,
 * printed text, fields and items. The answer depends on which alternative data_ holds, so an
 * alternative added there needs an overload in both visitors. Field and Items give views into the
 * shared container instead of copies, and report a value of the wrong kind as null or empty rather
 * than failing.
 */
#include "platform/template/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velka::tmpl {
namespace {

// Go's %v for a float64: the shortest digits that read back as the same
// number, in exponent form ("1e+06", "1.5e-05") when the exponent is below
// -4 or at least 6, else in plain decimal form.
std::string formatDouble(double number) {
  // NaN and the infinities go first because to_chars spells them differently and without an
  // exponent to read.
  if (std::isnan(number)) {
    return "NaN";
  }
  if (std::isinf(number)) {
    return number > 0 ? "+Inf" : "-Inf";
  }
  char buffer[64];
  const auto scientific =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view written(buffer, scientific.ptr - buffer);
  const int exponent = std::atoi(written.data() + written.find('e') + 1);
  if (exponent < -4 || exponent >= 6) {
    return std::string(written);
  }
  // This overwrites the digits that written points to. Exponents from -4 to 5 end up here, so
  // 1234.5 prints as "1234.5", not "1.2345e+03".
  const auto fixed =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

}  // namespace

Value Value::List(std::vector<Value> items) {
  Value value;
  value.data_ = std::make_shared<const ItemList>(std::move(items));
  return value;
}

Value Value::Map(std::map<std::string, Value, std::less<>> fields) {
  Value value;
  value.data_ = std::make_shared<const FieldMap>(std::move(fields));
  return value;
}

// The SafeText alternative is the mark IsSafe looks for; Text() returns a plain string and so
// loses it.
Value Value::Safe(std::string html) {
  Value value;
  value.data_ = SafeText{std::move(html)};
  return value;
}

// Text "0" and NaN count as true, -0.0 as false. Lists and maps are judged by their size, not
// their pointer.
bool Value::Truthy() const {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool flag) const { return flag; }
    bool operator()(std::int64_t number) const { return number != 0; }
    bool operator()(std::uint64_t number) const { return number != 0; }
    bool operator()(double number) const { return number != 0; }
    bool operator()(const std::string& text) const { return !text.empty(); }
    bool operator()(const SafeText& text) const { return !text.html.empty(); }
    bool operator()(const std::shared_ptr<const ItemList>& items) const { return !items->empty(); }
    bool operator()(const std::shared_ptr<const FieldMap>& fields) const {
      return !fields->empty();
    }
  };
  return std::visit(Visitor{}, data_);
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const { return formatDouble(number); }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const SafeText& text) const { return text.html; }
    std::string operator()(const std::shared_ptr<const ItemList>&) const { return ""; }
    std::string operator()(const std::shared_ptr<const FieldMap>&) const { return ""; }
  };
  return std::visit(Visitor{}, data_);
}

// The pointer leads into the shared map and is good only while some Value still holds that map. A
// field that is present but absent-valued gives a non-null pointer.
const Value* Value::Field(std::string_view name) const {
  const auto* fields = std::get_if<std::shared_ptr<const FieldMap>>(&data_);
  if (fields == nullptr) {
    return nullptr;
  }
  const auto found = (*fields)->find(name);
  return found == (*fields)->end() ? nullptr : &found->second;
}

// The span has the same lifetime limit as Field's pointer.
std::span<const Value> Value::Items() const {
  const auto* items = std::get_if<std::shared_ptr<const ItemList>>(&data_);
  if (items == nullptr) {
    return {};
  }
  return **items;
}

}  // namespace velka::tmpl
