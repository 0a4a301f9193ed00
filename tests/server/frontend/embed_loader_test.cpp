/*
 * Checks how the embedded files are reached: a check of the dummy file that reports what it read
 * or failed to open, a loader that finds templates by plain name, and a view of the dist folder
 * with its prefix taken off. Each test builds its own small file set, so none depends on the real
 * build.
 */
#include "server/frontend/embed_loader.hpp"

#include <gtest/gtest.h>

namespace velka::frontend {
namespace {

TEST(CheckDist, AcceptsOnlyTheFiveBytesDummy) {
  struct Case {
    const char* name;
    EmbeddedFileSet files;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"exact", {{"dist/dummy.txt", "dummy"}}, ""},
      {"line feed after it", {{"dist/dummy.txt", "dummy\n"}}, "read from distFS: dummy\n"},
      {"empty", {{"dist/dummy.txt", ""}}, "read from distFS: "},
      {"missing", {{"templates/base.html", "x"}}, "open dist/dummy.txt: file does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckDist(c.files).message(), c.error) << c.name;
  }
}

TEST(EmbedLoader, ReadsTemplatesByPlainFileName) {
  // Both folders hold a base.html, so a lookup that ignored the folder could return "other".
  const EmbeddedFileSet files = {{"templates/base.html", "<html>"}, {"dist/base.html", "other"}};
  EmbedLoader loader(files);
  EXPECT_EQ(loader.Abs("page.html", "base.html"), "base.html");
  auto found = loader.Get("base.html");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "<html>");
  EXPECT_EQ(loader.Get("missing.html").error().message(),
            "open templates/missing.html: file does not exist");
}

TEST(DistFiles, TakesTheDistFolderByNamesInsideIt) {
  const EmbeddedFileSet files = {
      {"templates/base.html", "<html>"}, {"dist/output.css", "css"}, {"dist/dummy.txt", "dummy"}};
  EXPECT_EQ(DistFiles(files), (http::StaticFiles{{"dummy.txt", "dummy"}, {"output.css", "css"}}));
}

}  // namespace
}  // namespace velka::frontend
