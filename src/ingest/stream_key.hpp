#pragma once
// The one form in which the ingest logs a stream key.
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

}  // namespace qh
