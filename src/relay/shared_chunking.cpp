/*
 * Each thread keeps a ring of 16 chunked bodies. A call first searches it, dropping entries whose
 * frame has been freed, and otherwise builds the form and overwrites the slot at next, the one
 * filled longest ago.
 */
#include "relay/shared_chunking.hpp"

#include "relay/rtmp_wire.hpp"

#include <array>

namespace qh::relay {

namespace {

struct Entry {
  std::weak_ptr<const Bytes> source;
  uint8_t csid = 0;
  uint32_t chunk_size = 0;
  SharedBytes chunked;
};

constexpr size_t kEntries = 16;

struct Cache {
  std::array<Entry, kEntries> entries;
  size_t next = 0;
};

}  // namespace

SharedBytes shared_chunked_body(const SharedBytes& body, uint8_t csid, uint32_t chunk_size) {
  if (!body || fits_one_chunk(body->size(), chunk_size)) return body;
  thread_local Cache cache;
  for (auto& e : cache.entries) {
    if (!e.chunked) continue;
    if (e.source.expired()) {
      e = Entry{};  // the frame is gone: so is its chunked form
      continue;
    }
    // Neither owner ordering before the other means both share one control block. The entry's weak
    // reference keeps that block allocated, so a new frame cannot be mistaken for an old one.
    const bool same_frame = !e.source.owner_before(body) && !body.owner_before(e.source);
    if (same_frame && e.csid == csid && e.chunk_size == chunk_size) return e.chunked;
  }
  auto chunked = std::make_shared<const Bytes>(chunked_body(csid, 0, *body, chunk_size));
  Entry& slot = cache.entries[cache.next];
  cache.next = (cache.next + 1) % kEntries;
  slot = Entry{body, csid, chunk_size, chunked};
  return chunked;
}

}  // namespace qh::relay
