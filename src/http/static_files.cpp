// File answers confined to their folder (see http/static_files.hpp).
#include "http/static_files.hpp"

#include "infra/text.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace qh::http {

namespace {

using platform::Fd;

// Extensions are written in lower case without the dot: content_type_for lowers the extension it
// is given before it compares, so an entry with a capital would never match.
struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
};

// A bodiless answer with no content type, from which file_answer makes its 403, 404 and 416.
Response empty(int status) { return Response::text("", status, ""); }

// Whether a segment names "..", or a hidden file or folder (".git", ".ssh"),
// which is never served. A "." segment stands for its folder and is left.
bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing slash is visited too. For
  // "a/../b" the segments are "a", then "..", which ends the search with true.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(start, end - start);
    if (segment.starts_with('.') && segment != ".") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The quotes belong to the tag, since etag_matches compares it with them. A file of 16 bytes
// modified exactly one second after the epoch gets "10-3b9aca00" in quotes.
std::string etag_of(const struct stat& st) {
  const auto mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_size), mtime_ns);
}

// Whether an If-None-Match list names this tag (weak comparison, "*" any).
bool etag_matches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    // Splitting at commas cannot cut one of our own tags, which hold only hex digits, dashes and
    // quotes.
    const size_t comma = list.find(',');
    std::string_view item = text::trim(list.substr(0, comma));
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// The whole text must be digits: a sign, a blank, trailing characters or a value beyond 64 bits
// all give none.
std::optional<uint64_t> parse_number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Not satisfiable means the range was understood but names no byte of the file, which becomes a
// 416; a header to be ignored is an empty optional instead.
struct ByteRange {
  bool satisfiable = true;
  uint64_t first = 0;
  uint64_t length = 0;
};

// One range of a Range header "bytes=a-b", "bytes=a-" or "bytes=-n"; none for a
// header of another form or for several ranges (the whole file is sent then).
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
  header = text::trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view set = text::trim(header.substr(6));
  if (set.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = text::trim(set.substr(0, dash));
  const std::string_view b = text::trim(set.substr(dash + 1));
  ByteRange r;
  // The suffix form counts from the end: "bytes=-500" of 1200 bytes gives first 700 and length
  // 500, while of 200 bytes it gives the whole file.
  if (a.empty()) {
    const auto n = parse_number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{false};
    r.length = std::min(*n, size);
    r.first = size - r.length;
    return r;
  }
  const auto first = parse_number(a);
  if (!first) return std::nullopt;
  // An empty file has no last byte, and size - 1 would wrap around; the check against size below
  // then refuses every first position.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_number(b);
    // A reversed range such as "bytes=9-3" is ignored as malformed, not refused as out of reach.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(last, *l);
  }
  // This comes after the end was parsed, so that a malformed header is ignored even when its start
  // is too large. Past it, last is at least first and the length at least 1: "bytes=900-5000" of
  // 1000 bytes gives 900 to 999, length 100.
  if (*first >= size) return ByteRange{false};
  r.first = *first;
  r.length = last - *first + 1;
  return r;
}

}  // namespace

std::string content_type_for(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  // The folders go first, so that a dot in one of them, as in "v1.2/readme", is not taken for the
  // start of an extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  // A name whose only dot is its first character has no extension; "app.min.JS" yields "js".
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext(file_name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& entry : kTypes) {
      if (entry.extension == ext) return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

std::string http_date(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // The day and month names follow the process's time locale, so the English names HTTP needs
  // depend on it staying "C", as it is at program start.
  const size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  const std::string s(text::trim(text));
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the whole value invalid.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

// The name is checked as text first, then opened, and everything after that (kind, size,
// validators, body) comes from the one open descriptor, so a file replaced meanwhile cannot mix
// with it.
Response file_answer(const std::string& folder, std::string_view relative, const Request& req) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // A NUL would end the name early at c_str() below, and another file than the one asked for would
  // be opened.
  if (folder.empty() || relative.find('\0') != std::string_view::npos || has_dot_segment(relative)) {
    return empty(404);
  }

  const Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return empty(404);
  // An empty path opens the folder itself, which the regular-file check then answers with 403.
  const std::string name = relative.empty() ? std::string(".") : std::string(relative);
  struct open_how how {};
  // Non-blocking, so that a FIFO opens at once (and is then refused).
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel applies these limits to each step of the lookup, links included.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  Fd file(static_cast<int>(::syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how)));
  if (file.get() < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case EXDEV:  // resolves outside the folder
      case ELOOP:
      case ENAMETOOLONG:
        return empty(404);
      default:
        return empty(403);
    }
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return empty(403);

  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string etag = etag_of(st);
  const std::string last_modified = http_date(st.st_mtim.tv_sec);
  Response res;
  res.content_type = content_type_for(name);
  res.headers.emplace_back("Last-Modified", last_modified);
  res.headers.emplace_back("ETag", etag);

  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matches.
  bool unchanged = false;
  if (const auto inm = req.header("If-None-Match")) {
    unchanged = etag_matches(*inm, etag);
  } else if (const auto ims = req.header("If-Modified-Since")) {
    const auto since = parse_http_date(*ims);
    // Whole seconds are compared because the header carries no fraction: a file modified at 100.7
    // s was announced as 100 and still counts as unchanged for 100. An unreadable date gives the
    // full answer.
    unchanged = since && st.st_mtim.tv_sec <= *since;
  }
  if (unchanged) {
    // The Last-Modified and ETag headers added above stay on the 304.
    res.status = 304;
    res.content_type.clear();
    return res;
  }

  uint64_t first = 0;
  uint64_t length = size;
  if (const auto range_header = req.header("Range")) {
    // A header that parse_range ignores leaves the status at 200 and the bounds at the whole file.
    if (const auto range = parse_range(*range_header, size)) {
      if (!range->satisfiable) {
        // Built afresh, so the refusal carries neither the file's type nor its validators.
        Response refused = empty(416);
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return refused;
      }
      first = range->first;
      length = range->length;
      res.status = 206;
      res.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
    }
  }
  // Reading a regular file does not wait: the descriptor is used as it is.
  res.file = std::make_shared<const FileBody>(file.release(), first, length);
  // The descriptor now belongs to the FileBody, which closes it when the last copy of the answer
  // is gone.
  return res;
}

}  // namespace qh::http
