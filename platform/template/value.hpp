#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The data a template reads: absent, a boolean, a number, text, a list or a
// map. Callers turn their records into maps. Lists and maps are shared and
// never change, so copying a value is cheap and a value may be read from
// several threads at once.
namespace velka::tmpl {

class Value {
 public:
  // Absent: prints as empty text and counts as false.
  Value() = default;
  Value(bool flag) : data_(flag) {}
  template <std::integral T>
  Value(T number) {
    if constexpr (std::is_signed_v<T>) {
      data_ = static_cast<std::int64_t>(number);
    } else {
      data_ = static_cast<std::uint64_t>(number);
    }
  }
  Value(double number) : data_(number) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  template <typename T>
  Value(const std::optional<T>& maybe) {
    if (maybe) {
      *this = Value(*maybe);
    }
  }

  static Value List(std::vector<Value> items);
  static Value Map(std::map<std::string, Value, std::less<>> fields);
  // Text that is already HTML and is printed without escaping.
  static Value Safe(std::string html);

  bool IsSafe() const { return std::holds_alternative<SafeText>(data_); }

  // False when absent, false, zero, or empty text, list or map.
  bool Truthy() const;
  // The printed form before escaping: integers in decimal, booleans as
  // "True"/"False", doubles in Go's %v form, text as is. Absent values,
  // lists and maps print as empty text.
  std::string Text() const;
  // The map's value under name; null when this is not a map or lacks name.
  const Value* Field(std::string_view name) const;
  // The list's items; empty when this is not a list.
  std::span<const Value> Items() const;

 private:
  struct SafeText {
    std::string html;
  };
  using ItemList = std::vector<Value>;
  using FieldMap = std::map<std::string, Value, std::less<>>;

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, SafeText,
               std::shared_ptr<const ItemList>, std::shared_ptr<const FieldMap>>
      data_;
};

// The variables a template is rendered with.
using Context = std::map<std::string, Value, std::less<>>;

}  // namespace velka::tmpl
