// The interface files embedded in this build against ui/dist on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/app_context.hpp"

namespace zarvik {
namespace {

// A missing file gives an empty string here, with no error. Binary mode keeps every byte as it is
// on disk.
std::string ReadDist(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(ZARVIK_UI_DIST) / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UiFiles, IndexIsServedByteIdentical) {
  AppContext context = BuildAppContext();
  const std::string on_disk = ReadDist("index.html");
  // Guards the comparison below: two empty strings would match and prove nothing.
  ASSERT_FALSE(on_disk.empty());
  // The root path and the empty path must both answer with the index page.
  for (const char* path : {"/index.html", "/", ""}) {
    auto served = context.assets.Serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->mime, "text/html");
    EXPECT_EQ(served->body, on_disk) << path;
  }
}

TEST(UiFiles, EveryFileRoundTripsAndTheModuleScriptIsJavaScript) {
  AppContext context = BuildAppContext();
  int scripts = 0;
  for (const EmbeddedFile& file : context.assets.files()) {
    auto served = context.assets.Serve(file.key);
    ASSERT_TRUE(served) << file.key;
    EXPECT_EQ(served->key, file.key);
    // The leading slash must go: appending an absolute path would replace the dist directory. A
    // key "/assets/a.js" is read from "assets/a.js" under it.
    EXPECT_EQ(served->body, ReadDist(std::string(file.key.substr(1)))) << file.key;
    // Storage may add 63 bytes at most: 100 original bytes must take fewer than 164.
    EXPECT_LT(file.size, file.original_size + 64) << file.key;
    if (file.key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served->mime, "text/javascript") << file.key;
    }
  }
  // Without this count the test would also pass when no files are embedded.
  EXPECT_GE(scripts, 1);
  // The page loads its bundle as a module script by the embedded name.
  auto page = context.assets.Serve("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script type=\"module\""), std::string::npos);
}

}  // namespace
}  // namespace zarvik
