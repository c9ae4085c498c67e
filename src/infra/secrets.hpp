#pragma once
// The program's one set of helpers through which secrets reach log lines:
// stream keys masked or cut to their tail, URLs without credentials, query or
// fragment, a key echoed by a server replaced, Twitch keys redacted from text.
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// "<aucune>" for an absent or empty key, "****" for 1 to 4 characters, else
// "***" followed by the last 4 characters (characters, not bytes).
std::string mask_stream_key(std::string_view key);
inline std::string mask_stream_key(const std::string& key) { return mask_stream_key(std::string_view(key)); }
inline std::string mask_stream_key(const char* key) { return mask_stream_key(std::string_view(key ? key : "")); }
inline std::string mask_stream_key(const std::optional<std::string>& key) {
  return mask_stream_key(key ? std::string_view(*key) : std::string_view());
}
inline std::string mask_stream_key(std::nullopt_t) { return mask_stream_key(std::string_view()); }

// The last four characters of a stream key longer than four characters, else "????".
std::string key_tail(std::string_view key);

// `text` with every occurrence of `key` replaced by `masked` (for server
// messages that echo the stream key). An empty key changes nothing.
std::string replace_key(std::string text, std::string_view key, std::string_view masked);

// A URL as it may be logged: without user info, query string or fragment.
std::string redact_url(std::string_view url);

// Replaces every Twitch stream key ("live_", five or more digits, "_", then
// letters, digits or underscores; "live_" in any case) by "live_***".
std::string redact_stream_keys(std::string_view text);

}  // namespace qh
