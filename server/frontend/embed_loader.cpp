/*
 * Serves two kinds of embedded file from one path-keyed set: templates are looked up one at a time
 * when asked for, while browser files are copied out into a table of their own. CheckDist reads
 * the same set and changes nothing.
 */
#include "server/frontend/embed_loader.hpp"

#include <fmt/core.h>

namespace velka::frontend {
namespace {

constexpr std::string_view kDistFolder = "dist/";

}  // namespace

// The base is ignored, so a name means the same file whichever template refers to it.
std::string EmbedLoader::Abs(std::string_view, std::string_view name) const {
  return std::string(name);
}

ErrorOr<std::string> EmbedLoader::Get(std::string_view name) const {
  const std::string path = fmt::format("templates/{}", name);
  auto file = files_.find(path);
  if (file == files_.end()) return Error(fmt::format("open {}: file does not exist", path));
  return std::string(file->second);
}

http::StaticFiles DistFiles(const EmbeddedFileSet& files) {
  http::StaticFiles dist;
  for (const auto& [path, content] : files) {
    if (path.starts_with(kDistFolder)) {
      // The prefix is cut from the key: "dist/output.css" becomes "output.css".
      dist.emplace(path.substr(kDistFolder.size()), std::string(content));
    }
  }
  return dist;
}

Error CheckDist(const EmbeddedFileSet& files) {
  auto dummy = files.find("dist/dummy.txt");
  if (dummy == files.end()) return Error("open dist/dummy.txt: file does not exist");
  if (dummy->second != "dummy") return Error(fmt::format("read from distFS: {}", dummy->second));
  return Error{};
}

}  // namespace velka::frontend
