#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/static_files.hpp"
#include "platform/template/template.hpp"

namespace velka::frontend {

using EmbeddedFileSet = std::map<std::string, std::string_view, std::less<>>;

// Loads page templates from the embedded folder "templates/". Every
// template name is a plain file name in that folder, also when one template
// extends, includes or imports another.
class EmbedLoader : public tmpl::Loader {
 public:
  explicit EmbedLoader(const EmbeddedFileSet& files) : files_(files) {}

  std::string Abs(std::string_view base, std::string_view name) const override;
  ErrorOr<std::string> Get(std::string_view name) const override;

 private:
  const EmbeddedFileSet& files_;
};

// The files of the embedded folder "dist/", by their names inside it.
http::StaticFiles DistFiles(const EmbeddedFileSet& files);

// The start-up check that the browser files are in place: "dist/dummy.txt"
// must hold exactly "dummy". The failure's text is what the process ends with.
Error CheckDist(const EmbeddedFileSet& files);

}  // namespace velka::frontend
