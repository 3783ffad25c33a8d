// Serves the browser phone's files from one folder on plain GET/HEAD, so a
// person can open the server's address and pair from the page. Only regular
// files inside the folder are served: no dot-files, no "..", no way out
// through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::server {

// Largest file served; the page and its scripts are far smaller.
inline constexpr std::uintmax_t kMaxStaticFileBytes = 16u << 20;

struct StaticReply {
  int status = 404;             // 200, 400, 403, 404 or 405
  std::string contentType;      // set on 200
  std::string body;             // the file, or a one-line reason
};

// ServeStatic answers method+target (the request line's path, maybe with a
// query) from root; "/" is index.html. An empty root serves nothing (404).
StaticReply ServeStatic(const std::filesystem::path& root, std::string_view method,
                        std::string_view target);

// ContentTypeFor names the media type of a file by its extension.
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace vantrel::server
