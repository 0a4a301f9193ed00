/*
 * Serves template text from the map by exact name, searching by string_view without building a
 * key; unknown names give an error.
 */
#include "platform/template/memory_loader.hpp"

namespace velka::tmpl {

std::string MemoryLoader::Abs(std::string_view, std::string_view name) const {
  return std::string(name);
}

ErrorOr<std::string> MemoryLoader::Get(std::string_view name) const {
  const auto found = files_.find(name);
  if (found == files_.end()) {
    return Error("no such template");
  }
  return found->second;
}

}  // namespace velka::tmpl
