#pragma once
// File answers: the front-end's pages and static files, confined to their folder.
//
//   Response res = http::file_answer(folder, "app.js", request);
//
// The path is the request's decoded path below "/", taken as it is (never decoded
// again). A path with a segment that begins with "." (".." or a hidden file or
// folder) or a NUL byte, or one that resolves outside the folder (links
// followed), answers 404, as does a missing file and every path when the folder
// name is empty (no folder: nothing is served); a folder, a file that cannot be
// opened and anything that is not a regular file (a FIFO, a device) answer 403.
// Those answers have an empty body. The file is opened beneath the folder in one
// step (openat2 with RESOLVE_BENEATH), so that a link swapped in after any check
// cannot lead out of it.
//
// A file answer carries the type that follows from the file name, its length,
// Last-Modified and an ETag made of the size and the modification time; a
// conditional request for the unchanged file answers 304 without a body, one byte
// range answers 206 (416 when it lies beyond the end), and a request for several
// ranges gets the whole file. No caching header is added.
#include "http/web_app.hpp"

#include <string>
#include <string_view>

namespace qh::http {

// The Content-Type of a file, from the extension of its name;
// application/octet-stream for an unknown one.
std::string content_type_for(std::string_view file_name);

// The answer to `req` from the file `relative` beneath `folder`.
Response file_answer(const std::string& folder, std::string_view relative, const Request& req);

// An HTTP date (IMF-fixdate) of a time in seconds since 1970, and back; none
// for a text of another form.
std::string http_date(int64_t seconds);
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace qh::http
