#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/template/tree.hpp"

// Compiles template source into its tree.
namespace velka::tmpl::detail {

// Gives the compiled template that the one being compiled refers to by
// name (extends, include, import).
using Resolve = std::function<ErrorOr<std::shared_ptr<const Template>>(std::string_view name)>;

// Errors name the template and line. Tags nest at most 64 deep, and so do
// expressions.
ErrorOr<std::unique_ptr<Unit>> Parse(std::string_view name, std::string_view source,
                                     const Resolve& resolve);

}  // namespace velka::tmpl::detail
