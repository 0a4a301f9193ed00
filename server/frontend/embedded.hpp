#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The page templates and the built browser files, laid into the program at
// build time by generate_embedded.
namespace velka::frontend {

// Every embedded file by its path below server/frontend ("templates/base.html",
// "dist/output.css"), with its exact bytes. The views point into static
// storage and stay valid for the life of the process.
const std::map<std::string, std::string_view, std::less<>>& EmbeddedFiles();

}  // namespace velka::frontend
