#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "platform/template/tree.hpp"

// Renders compiled templates.
namespace velka::tmpl::detail {

// Renders unit, or the topmost template it extends with unit's blocks in
// place, and appends the text to out. Fails rather than run away: bodies,
// includes and macro calls nest at most 200 deep, at most a million nodes,
// loop turns and macro calls are rendered, and at most 32 MiB of text is
// produced (macro output and filter results included).
Error Render(const Unit& unit, const Context& context, std::string& out);

}  // namespace velka::tmpl::detail
