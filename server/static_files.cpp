// Static files of the browser phone: percent-decoding, path checks and the
// media types the page needs (scripts must be served as JavaScript or the
// browser refuses modules and service workers).
#include "server/static_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vantrel::server {

namespace fs = std::filesystem;

namespace {

int HexValue(char c) {
  // Any character that is not a hex digit gives -1, which PercentDecode treats as a broken escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a broken escape or a decoded NUL.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more characters: "%4" or a trailing "%" fails, while "%41" decodes to
    // 'A'.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char c = static_cast<char>(hi * 16 + lo);
    // "%00" is refused, so the path cannot carry a NUL.
    if (c == '\0') return false;
    out.push_back(c);
    i += 2;
  }
  return true;
}

StaticReply Reason(int status, std::string text) {
  return StaticReply{status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

}  // namespace

std::string ContentTypeFor(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = file.extension().string();
  for (auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

StaticReply ServeStatic(const fs::path& root, std::string_view method, std::string_view target) {
  if (root.empty()) return Reason(404, "not found");
  if (method != "GET" && method != "HEAD") return Reason(405, "method not allowed");
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the file
  // name.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  std::string path;
  if (raw.empty() || raw.front() != '/' || !PercentDecode(raw, path))
    return Reason(400, "bad path");
  // "/" and "/docs/" both map to index.html in that folder.
  if (path.back() == '/') path += "index.html";

  // Walk the segments: no empty, ".", ".." or dot-file segment, no backslash.
  fs::path rel;
  // Segments are checked after decoding, so "%2e%2e" and "%5C" are caught like ".." and a
  // backslash. Example: "//a" has an empty segment, and "/.env" a dot-file, so both get 404.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos)
      return Reason(404, "not found");
    rel /= fs::path(std::string(seg));
    start = end + 1;
  }

  std::error_code ec;
  // canonical follows symbolic links and fails for a path that does not exist, which gives 404.
  fs::path base = fs::canonical(root, ec);
  if (ec) return Reason(404, "not found");
  fs::path file = fs::canonical(base / rel, ec);
  if (ec) return Reason(404, "not found");
  // A symbolic link may not lead out of the folder.
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return Reason(403, "forbidden");
  if (!fs::is_regular_file(file, ec)) return Reason(404, "not found");
  auto size = fs::file_size(file, ec);
  // A size that cannot be read, or a file over kMaxStaticFileBytes, is refused with 403.
  if (ec || size > kMaxStaticFileBytes) return Reason(403, "forbidden");

  std::ifstream in(file, std::ios::binary);
  if (!in) return Reason(404, "not found");
  StaticReply reply{200, ContentTypeFor(file), {}};
  reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return reply;
}

}  // namespace vantrel::server
