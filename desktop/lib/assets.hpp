// The interface's files, embedded at build time Brotli-compressed, and the
// rules by which a request path of the app's own origin finds one of them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvik {

// One embedded file: its key ("/index.html"), its Brotli-compressed bytes
// and the size they decompress to.
struct EmbeddedFile {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Percent-decodes `s`; a "%" not followed by two hex digits stays as it is,
// and bytes that do not form valid UTF-8 become U+FFFD.
std::string PercentDecodeLossy(std::string_view s);

// The path of a URI ("zarvik://localhost/a/b?q#f" -> "/a/b"); a bare path
// loses its query and fragment the same way.
std::string_view UriPath(std::string_view uri);

// Which table key serves `path`: one trailing "/" removed, percent-decoded,
// empty means "index.html"; then the name, name.html, name/index.html, and
// finally "/index.html" itself. `exists` tells whether a key is in the table.
std::string ResolveAssetKey(std::string_view path, const std::function<bool(std::string_view key)>& exists);

// The MIME type of a served file, from its name's extension; names without a
// known one are sniffed for HTML, else application/octet-stream.
std::string MimeTypeFor(std::string_view name, std::string_view content);

struct ServedFile {
  std::string key;
  std::string mime;
  std::string body;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  const EmbeddedFile* Find(std::string_view key) const;
  // The decompressed file for a request path (see ResolveAssetKey), or
  // nullopt when the table has no "/index.html" to fall back on or a
  // stored file does not decompress to its recorded size.
  std::optional<ServedFile> Serve(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// Decompresses one embedded file; nullopt when its bytes are damaged.
std::optional<std::string> Decompress(const EmbeddedFile& file);

// The interface's build output, generated from ui/dist at build time.
std::span<const EmbeddedFile> UiFiles();

}  // namespace zarvik
