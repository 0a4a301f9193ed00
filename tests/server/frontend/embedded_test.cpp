#include "server/frontend/embedded.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velka::frontend {
namespace {

TEST(EmbeddedTest, HoldsEveryTemplateAndBuiltFile) {
  const auto& files = EmbeddedFiles();
  for (const char* name : {"templates/base.html", "templates/app.html", "templates/authOrSign.html",
                           "templates/privacy.html", "dist/velka-client.js", "dist/output.js",
                           "dist/output.css", "dist/dummy.txt"}) {
    auto it = files.find(name);
    ASSERT_NE(it, files.end()) << name;
    EXPECT_FALSE(it->second.empty()) << name;
  }
}

// The server checks this file at start: exactly five bytes, no line end.
TEST(EmbeddedTest, DummyIsExactlyFiveBytes) {
  EXPECT_EQ(EmbeddedFiles().at("dist/dummy.txt"), "dummy");
}

// htmx, then Alpine, then the start script that publishes both and starts
// Alpine, each found by a text that minifying leaves alone.
TEST(EmbeddedTest, PageBundleHoldsHtmxThenAlpineThenTheStart) {
  const std::string_view bundle = EmbeddedFiles().at("dist/output.js");
  const auto htmx = bundle.find("htmx:load");
  const auto alpine = bundle.find("Alpine Expression Error");
  const auto start = bundle.find("window.Alpine=");
  ASSERT_NE(htmx, std::string_view::npos);
  ASSERT_NE(alpine, std::string_view::npos);
  ASSERT_NE(start, std::string_view::npos);
  EXPECT_LT(htmx, alpine);
  EXPECT_LT(alpine, start);
  EXPECT_NE(bundle.find("window.htmx="), std::string_view::npos);
}

// Byte for byte what the build read, non-ASCII text (the Swedish templates)
// included. VELKA_FRONTEND_DIR is set for this file by the test build.
TEST(EmbeddedTest, BytesMatchTheFilesOnDisk) {
  for (const auto& [name, bytes] : EmbeddedFiles()) {
    std::ifstream in(std::string(VELKA_FRONTEND_DIR) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    const std::string onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, onDisk) << name;
  }
}

}  // namespace
}  // namespace velka::frontend
