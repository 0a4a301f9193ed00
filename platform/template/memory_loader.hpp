#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/template/template.hpp"

namespace velka::tmpl {

// Templates held in memory, by name. Names are flat: a name means the same
// file whichever template refers to it.
class MemoryLoader : public Loader {
 public:
  explicit MemoryLoader(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}

  std::string Abs(std::string_view base, std::string_view name) const override;
  ErrorOr<std::string> Get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace velka::tmpl
