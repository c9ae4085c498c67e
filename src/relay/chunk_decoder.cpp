/*
 * Appends received bytes to in_, passes those from pos_ on to a chunk reader that parses them, and
 * hands out whole messages, so after each feed() the caller repeats next() until it returns
 * nothing.
 */
#include "relay/chunk_decoder.hpp"

namespace qh::relay {

ingest::ChunkReader ChunkDecoder::make_reader() {
  return ingest::ChunkReader({.max_partial_messages = kMaxOpenMessages, .max_partial_bytes = kMaxBufferedBytes},
                             ingest::ChunkReader::UnseenType3::zero_header);
}

void ChunkDecoder::feed(std::span<const uint8_t> bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

void ChunkDecoder::reset() {
  in_.clear();
  pos_ = 0;
  reader_ = make_reader();
}

void ChunkDecoder::compact() {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > in_.size()) {
    // Erasing moves the unread tail to the front, so it waits until more than 65536 bytes are read
    // and they are over half the buffer: with 70000 of 100000 read, 30000 move.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

std::optional<InboundMessage> ChunkDecoder::next() {
  using Event = ingest::ChunkReader::Event;
  for (;;) {
    size_t used = 0;
    const Event ev = reader_.put(std::span(in_).subspan(pos_), used);
    pos_ += used;
    switch (ev) {
      case Event::chunk_started:
      case Event::chunk_done:
        continue;
      case Event::need_more:
        compact();
        return std::nullopt;
      case Event::error:
        throw ProtocolError(reader_.error_text());
      case Event::message: {
        ingest::RtmpMessage m = reader_.take_message();
        compact();
        return InboundMessage{m.type, Bytes(*m.body), m.cs_id, m.timestamp};
      }
    }
  }
}

}  // namespace qh::relay
