// The chunk stream reader fed arbitrary bytes in arbitrary pieces, with
// Set Chunk Size and Abort applied as the connection applies them, and every
// complete message handed to the parsers the connection runs on it.
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_reader.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"
#include "rtmp/flv.hpp"

#include <cstdlib>

using namespace qh;
using namespace qh::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of the pieces the bytes arrive in.
  const size_t step = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  ChunkReader::Limits limits{.max_partial_messages = 8, .max_partial_bytes = 1 << 16};
  ChunkReader reader(limits);
  uint64_t delivered = 0;
  for (size_t pos = 0; pos < in.size();) {
    const auto piece = in.subspan(pos, std::min(step, in.size() - pos));
    size_t off = 0;
    for (;;) {
      size_t used = 0;
      const auto ev = reader.put(piece.subspan(off), used);
      off += used;
      if (off > piece.size()) abort();
      if (ev == ChunkReader::Event::need_more) break;
      if (ev == ChunkReader::Event::error) return 0;
      if (reader.partial_bytes() > limits.max_partial_bytes) abort();
      if (ev != ChunkReader::Event::message) continue;
      RtmpMessage m = reader.take_message();
      if (!m.body) abort();
      delivered += m.body->size();
      const Bytes& b = *m.body;
      switch (m.type) {
        case MSG_SET_CHUNK_SIZE:
          if (b.size() >= 4 && is_valid_chunk_size(announced_chunk_size(b))) {
            reader.set_chunk_size(announced_chunk_size(b));
          }
          break;
        case MSG_ABORT:
          if (b.size() >= 4) reader.abort_message(be::u32(b.data()));
          break;
        case MSG_VIDEO:
          (void)video_tag_info(b);
          break;
        case MSG_DATA_AMF0:
          try {
            (void)read_picture_size(b);
          } catch (const CommandError&) {
          }
          break;
        case MSG_COMMAND_AMF0:
          try {
            (void)parse_command(b);
          } catch (const CommandError&) {
          }
          (void)scan_publish_key(b);
          break;
        default:
          break;
      }
    }
    pos += piece.size();
  }
  // No message can carry more bytes than came in.
  if (delivered > in.size()) abort();
  return 0;
}
