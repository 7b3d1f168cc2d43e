/*
 * Finds the embedded interface file for a request path and hands it out decompressed with its MIME
 * type. AssetTable::Serve drives the steps: ResolveAssetKey decodes the path and tries candidate
 * keys with Find, Decompress unpacks the Brotli data, and MimeTypeFor looks at the key and then at
 * the unpacked content. UriPath cuts a full URI down to the kind of path Serve takes, without
 * query or fragment. Nothing is cached here, so each Serve unpacks the file again.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zarvik {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At s[i]: how long a complete UTF-8 sequence is there (`complete`), or,
// when none is, how many bytes form the longest valid beginning of one
// (`prefix`, at least 1), which lossy decoding replaces by one U+FFFD.
struct Utf8Scan {
  std::size_t complete;
  std::size_t prefix;
};

// `i` must lie inside `s`. The narrowed second-byte bounds also reject overlong forms (E0, F0) and
// code points above U+10FFFF (F4). For E2 82 41 the third byte does not fit, so the result is a
// prefix of 2.
Utf8Scan ScanUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, 0};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (k == len) return {len, 0};
  return {0, k};
}

std::string Utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Each scan reports at least one byte, as complete or as prefix, so the loop always moves
  // forward.
  while (i < s.size()) {
    Utf8Scan scan = ScanUtf8(s, i);
    if (scan.complete) {
      out.append(s.substr(i, scan.complete));
      i += scan.complete;
    } else {
      out += "\xEF\xBF\xBD";
      i += scan.prefix;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string PercentDecodeLossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is kept as it stands: "100%" and "%zz" come out
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += s[i];
  }
  // UTF-8 is checked only after all escapes are decoded, since one character can span several:
  // %E5%8A%A0 is a single character of three bytes.
  return Utf8Lossy(bytes);
}

std::string_view UriPath(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos &&
                                          rest.find_first_of("/?#") > scheme_end) {
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string ResolveAssetKey(std::string_view path, const std::function<bool(std::string_view key)>& exists) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = PercentDecodeLossy(path);
  std::string name = decoded.empty() ? "index.html" : decoded.starts_with('/') ? decoded.substr(1) : decoded;
  // For "/login/" the keys tried are "/login", "/login.html" and "/login/index.html"; the first
  // that exists wins.
  for (std::string key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"}) {
    if (exists(key)) return key;
  }
  // Returned without asking `exists`, so Serve has to look the key up again and handle a missing
  // file.
  return "/index.html";
}

std::string MimeTypeFor(std::string_view name, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kByExtension{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  if (auto dot = base.find_last_of('.'); dot != std::string_view::npos) {
    std::string ext = Lower(base.substr(dot + 1));
    for (const auto& [e, mime] : kByExtension) {
      if (ext == e) return std::string(mime);
    }
  }
  // An unlisted or missing extension falls through to the content, whose first 256 bytes are
  // searched for an opening doctype or html tag in any letter case.
  std::string head = Lower(content.substr(0, 256));
  auto start = head.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && (head.compare(start, 14, "<!doctype html") == 0 || head.compare(start, 5, "<html") == 0))
    return "text/html";
  return "application/octet-stream";
}

std::optional<std::string> Decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t decoded = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  // `decoded` goes in as the buffer's capacity and comes out as the bytes written. Data longer
  // than original_size fails to decode, and shorter data fails the size comparison.
  if (BrotliDecoderDecompress(file.size, file.data, &decoded, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.original_size)
    return std::nullopt;
  return out;
}

const EmbeddedFile* AssetTable::Find(std::string_view key) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == files_.end() ? nullptr : &*it;
}

std::optional<ServedFile> AssetTable::Serve(std::string_view path) const {
  std::string key = ResolveAssetKey(path, [this](std::string_view k) { return Find(k) != nullptr; });
  const EmbeddedFile* file = Find(key);
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> body = Decompress(*file);
  if (!body) return std::nullopt;
  // Has to run before the next line moves key and body away.
  std::string mime = MimeTypeFor(key, *body);
  return ServedFile{std::move(key), std::move(mime), std::move(*body)};
}

}  // namespace zarvik
