/*
 * Follows a request for an interface file from its address to the bytes served: cut the path out
 * of the URI, percent-decode it, find the matching key, choose a type and decompress the body.
 * Each stage has its own table of cases, and the last test runs them together on files compressed
 * on the spot. Paths that match no file lead to the main page, which lets the interface handle its
 * own routes.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <set>

#include "lib/assets.hpp"

namespace zarvik {
namespace {

// The file names of a typical interface build.
const std::set<std::string, std::less<>> kKeys = {
    "/index.html", "/assets/index-w6T5L71y.js", "/assets/index-DbnuxsHH.css", "/vite.svg",
    "/about.html", "/docs/index.html", "/中文.txt",
};

struct ResolveCase {
  const char* path;
  const char* key;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, FindsTheServedKey) {
  // The set uses std::less<>, so a string_view can be looked up without building a std::string.
  auto exists = [](std::string_view k) { return kKeys.contains(k); };
  EXPECT_EQ(ResolveAssetKey(GetParam().path, exists), GetParam().key) << GetParam().path;
}

// An exact key wins, then the path with ".html" or "/index.html" added, and otherwise the main
// page. "/docs//" loses one slash and becomes "/docs/", which matches nothing here. "/vite%2Esvg"
// matches only once %2E has been decoded to a dot.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(ResolveCase{"", "/index.html"}, ResolveCase{"/", "/index.html"},
                      ResolveCase{"/index.html", "/index.html"},
                      ResolveCase{"/assets/index-w6T5L71y.js", "/assets/index-w6T5L71y.js"},
                      ResolveCase{"/assets/index-DbnuxsHH.css/", "/assets/index-DbnuxsHH.css"},
                      ResolveCase{"/about", "/about.html"}, ResolveCase{"/docs", "/docs/index.html"},
                      ResolveCase{"/docs/", "/docs/index.html"}, ResolveCase{"/home", "/index.html"},
                      ResolveCase{"/profile/settings", "/index.html"},
                      // only one trailing slash is removed
                      ResolveCase{"/docs//", "/index.html"},
                      ResolveCase{"/%E4%B8%AD%E6%96%87.txt", "/中文.txt"}, ResolveCase{"/vite%2Esvg", "/vite.svg"},
                      // invalid UTF-8 falls through to the page
                      ResolveCase{"/%FF%FE", "/index.html"}, ResolveCase{"/..%2Findex.html", "/index.html"}));

struct DecodeCase {
  const char* in;
  const char* out;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, PercentDecodesLossily) { EXPECT_EQ(PercentDecodeLossy(GetParam().in), GetParam().out); }

// Malformed escapes such as "%zz" and "%4" stay as typed. Bytes that are not UTF-8 become U+FFFD:
// E4 B8 is a valid start cut short, so it gives one, while C0 can never begin a character and ED
// cannot be followed by A0, so there each byte gives its own.
INSTANTIATE_TEST_SUITE_P(Cases, Decode,
                         ::testing::Values(DecodeCase{"a%20b", "a b"}, DecodeCase{"%e4%b8%ad", "中"},
                                           DecodeCase{"100%", "100%"}, DecodeCase{"%zz%4", "%zz%4"},
                                           DecodeCase{"%41%42", "AB"}, DecodeCase{"%FF", "\xEF\xBF\xBD"},
                                           // a cut-off sequence is one replacement
                                           DecodeCase{"%E4%B8x", "\xEF\xBF\xBDx"},
                                           DecodeCase{"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           DecodeCase{"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));

// A URI without a path gives an empty string, not "/", even when a query follows the host. Input
// without a scheme is taken as a path already.
TEST(UriPath, DropsQueryAndFragment) {
  EXPECT_EQ(UriPath("zarvik://localhost/assets/a.js?v=1#x"), "/assets/a.js");
  EXPECT_EQ(UriPath("zarvik://localhost"), "");
  EXPECT_EQ(UriPath("zarvik://localhost/"), "/");
  EXPECT_EQ(UriPath("zarvik://localhost?x=1"), "");
  EXPECT_EQ(UriPath("/assets/a.js?v=1"), "/assets/a.js");
}

struct MimeCase {
  const char* name;
  const char* content;
  const char* mime;
};

class Mime : public ::testing::TestWithParam<MimeCase> {};

TEST_P(Mime, FromExtensionThenContent) {
  EXPECT_EQ(MimeTypeFor(GetParam().name, GetParam().content), GetParam().mime) << GetParam().name;
}

// The extension is compared without regard to case and decides first. Content counts only without
// one: "/page" is recognised as HTML despite its leading spaces. In "/dir.d/file" the dot belongs
// to the directory, so it is no extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mime,
    ::testing::Values(MimeCase{"/index.html", "", "text/html"}, MimeCase{"/assets/index-w6T5L71y.js", "", "text/javascript"},
                      MimeCase{"/a.mjs", "", "text/javascript"}, MimeCase{"/assets/index-DbnuxsHH.css", "", "text/css"},
                      MimeCase{"/vite.svg", "<svg", "image/svg+xml"}, MimeCase{"/x.PNG", "", "image/png"},
                      MimeCase{"/f.woff2", "", "font/woff2"}, MimeCase{"/m.json", "", "application/json"},
                      MimeCase{"/favicon.ico", "", "image/vnd.microsoft.icon"},
                      MimeCase{"/page", "  <!DOCTYPE html><html>", "text/html"},
                      MimeCase{"/blob", "\x01\x02", "application/octet-stream"},
                      MimeCase{"/dir.d/file", "plain", "application/octet-stream"}));

std::string Compress(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  // The encoder takes the buffer's capacity in size and overwrites it with the length written,
  // which the string is then cut to.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetTable, ServesDecompressedBytesWithTheirType) {
  const std::string page = "<!doctype html><p>hi</p>";
  const std::string script = std::string(4000, 'x') + "export {};";
  const std::string packed_page = Compress(page), packed_script = Compress(script);
  // Half of a compressed stream cannot be decoded to its end, though the entry below still states
  // the full script size.
  const std::string damaged = packed_script.substr(0, packed_script.size() / 2);
  // Each entry gives the key, the packed bytes, their length and the unpacked length. The entries
  // point into the strings above, which therefore have to outlive the table.
  const EmbeddedFile files[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(packed_page.data()), packed_page.size(), page.size()},
      {"/assets/a.js", reinterpret_cast<const unsigned char*>(packed_script.data()), packed_script.size(),
       script.size()},
      {"/assets/broken.js", reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(), script.size()},
  };
  AssetTable table(files);

  auto js = table.Serve(UriPath("zarvik://localhost/assets/a.js?cache=1"));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->key, "/assets/a.js");
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(js->body, script);

  // "/login" matches no file and so gets the main page, the same as the empty path and "/".
  for (const char* path : {"", "/", "/login"}) {
    auto served = table.Serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->mime, "text/html");
    EXPECT_EQ(served->body, page);
  }
  // The key itself exists, so the result must be nothing at all. The main page in its place would
  // hand HTML to a request for a script.
  EXPECT_FALSE(table.Serve("/assets/broken.js")) << "damaged bytes must not be served";
  EXPECT_FALSE(AssetTable({}).Serve("/")) << "an empty table has no page to fall back on";
}

}  // namespace
}  // namespace zarvik
