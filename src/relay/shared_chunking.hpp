#pragma once
// The chunked form of a frame body (the body with its continuation headers)
// depends only on the body, the chunk stream and the chunk size as long as the
// timestamp needs no extended field. The media path hands the same frame to every
// destination, so that form is built once per frame and shared: each destination
// then writes its own 12-byte header and the shared bytes, without a copy of
// the frame per destination.
#include "aio/types.hpp"

#include <cstdint>

namespace qh::relay {

// The chunked body for (body, csid, chunk_size), built once per frame. A body
// that fits one chunk is returned as is. Used on the event loop thread; keeps a
// handful of recent frames (by weak reference to the body).
SharedBytes shared_chunked_body(const SharedBytes& body, uint8_t csid, uint32_t chunk_size);

}  // namespace qh::relay
