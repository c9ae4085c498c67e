#include "ingest/stream_key.hpp"

namespace qh {

std::string mask_stream_key(std::string_view key) {
  if (key.empty()) return "<aucune>";
  // Walk back over the last four UTF-8 characters.
  size_t start = key.size();
  int chars = 0;
  while (start > 0 && chars < 5) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
  }
  if (chars <= 4) return "****";
  // `start` is at the fifth character from the end: skip it.
  size_t tail = start + 1;
  while (tail < key.size() && (static_cast<unsigned char>(key[tail]) & 0xC0) == 0x80) ++tail;
  return "***" + std::string(key.substr(tail));
}

}  // namespace qh
