/*
 * Runs a state machine over chunk bytes: basic header, message header, extended timestamp,
 * payload, and back. put() can stop after any byte, since hdr_, have_ and payload_left_ carry
 * unfinished work into the next call. Each header is resolved against the last one kept for its
 * chunk stream in previous_, while payload collects in partial_ until the message is whole.
 * next_message() drives put() over the bytes stored by feed(); a direct caller of put() collects a
 * message with take_message() before going on.
 */
#include "rtmp/chunk_reader.hpp"

#include "rtmp/byte_order.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace qh::rtmp {

namespace {
// Message header length of each chunk header type.
constexpr size_t kMessageHeaderSizes[4] = {11, 7, 3, 0};
}  // namespace

uint32_t announced_chunk_size(std::span<const uint8_t> body) { return be::u32(body.data()) & 0x7FFFFFFFu; }

ChunkStreamHeader ChunkReader::header(uint32_t cs_id) const {
  auto it = previous_.find(cs_id);
  return it == previous_.end() ? ChunkStreamHeader{} : it->second;
}

uint32_t ChunkReader::remaining(uint32_t cs_id) const {
  auto it = partial_.find(cs_id);
  return it == partial_.end() ? 0 : it->second.remaining;
}

// Only the payload is dropped. The header in previous_ stays, so a later compressed header on this
// chunk stream still resolves. An entry left by a finished message has nothing remaining and
// yields false.
bool ChunkReader::abort_message(uint32_t cs_id) {
  auto it = partial_.find(cs_id);
  if (it == partial_.end()) return false;
  const bool had = it->second.remaining > 0;
  if (it->second.open) --partial_messages_;
  partial_bytes_ -= it->second.data.size();
  partial_.erase(it);
  return had;
}

void ChunkReader::clear_streams() {
  previous_.clear();
  partial_.clear();
  partial_bytes_ = 0;
  partial_messages_ = 0;
  if (state_ == State::payload) state_ = State::basic;
}

size_t ChunkReader::missing() const {
  switch (state_) {
    case State::basic:
      // Before the first byte arrives basic_len_ still describes the previous chunk, so it is not
      // used.
      return have_ == 0 ? 0 : basic_len_ - have_;
    case State::message_header:
      return kMessageHeaderSizes[fmt_] - have_;
    case State::extended:
      return 4 - have_;
    case State::payload:
      return payload_left_;
    case State::failed:
      break;
  }
  return 0;
}

// Valid once after each Event::message, because it dereferences message_ and then empties it.
RtmpMessage ChunkReader::take_message() {
  RtmpMessage m = std::move(*message_);
  message_.reset();
  return m;
}

void ChunkReader::feed(std::span<const uint8_t> bytes) { fed_.insert(fed_.end(), bytes.begin(), bytes.end()); }

void ChunkReader::reset() { *this = ChunkReader(limits_, unseen_type3_); }

std::optional<RtmpMessage> ChunkReader::next_message() {
  for (;;) {
    size_t used = 0;
    const Event ev = put(std::span(fed_).subspan(fed_pos_), used);
    fed_pos_ += used;
    switch (ev) {
      case Event::chunk_started:
      case Event::chunk_done:
        continue;
      case Event::error:
        // The failed state is permanent until reset(), so further calls throw the same text.
        throw ProtocolError(error_text_);
      case Event::need_more:
      case Event::message:
        // Bytes read are let go once they are most of what is kept.
        if (fed_pos_ == fed_.size()) {
          fed_.clear();
          fed_pos_ = 0;
        } else if (fed_pos_ > 65536 && fed_pos_ * 2 > fed_.size()) {
          // Moving the tail only when over 64 KiB and more than half of the buffer has been read
          // keeps the copying small relative to the bytes consumed.
          fed_.erase(fed_.begin(), fed_.begin() + static_cast<std::ptrdiff_t>(fed_pos_));
          fed_pos_ = 0;
        }
        if (ev == Event::need_more) return std::nullopt;
        return take_message();
    }
  }
}

ChunkReader::Event ChunkReader::fail(Error e, std::string text) {
  state_ = State::failed;
  error_ = e;
  error_text_ = std::move(text);
  return Event::error;
}

// have_ must be 0 when a header part begins, which is why each state clears it after use. A want
// of 0, as for type 3, succeeds at once.
bool ChunkReader::gather(std::span<const uint8_t> data, size_t& pos, size_t want) {
  const size_t n = std::min(want - have_, data.size() - pos);
  std::copy_n(data.begin() + pos, n, hdr_.begin() + have_);
  have_ += n;
  pos += n;
  return have_ == want;
}

ChunkReader::Event ChunkReader::put(std::span<const uint8_t> data, size_t& used) {
  size_t pos = 0;
  for (;;) {
    switch (state_) {
      case State::failed:
        used = 0;
        return Event::error;

      case State::basic: {
        if (have_ == 0) {
          if (pos == data.size()) {
            used = pos;
            return Event::need_more;
          }
          const uint8_t field = data[pos] & 0x3F;
          basic_len_ = field == 0 ? 2 : field == 1 ? 3 : 1;
        }
        if (!gather(data, pos, basic_len_)) {
          used = pos;
          return Event::need_more;
        }
        fmt_ = hdr_[0] >> 6;
        const uint32_t field = hdr_[0] & 0x3F;
        // The longer forms count from 64, and the three-byte form has its low byte first: 01 05 02
        // gives 64 + 5 + 512 = 581.
        cs_id_ = basic_len_ == 1 ? field : basic_len_ == 2 ? 64 + hdr_[1] : 64 + hdr_[1] + 256u * hdr_[2];
        have_ = 0;
        ++chunk_count_;
        state_ = State::message_header;
        used = pos;
        return Event::chunk_started;
      }

      case State::message_header: {
        if (fmt_ == 3 && unseen_type3_ == UnseenType3::error && !previous_.contains(cs_id_)) {
          used = pos;
          return fail(Error::type3_without_header,
                      fmt::format("type-3 chunk without previous header for cs_id={}", cs_id_));
        }
        if (!gather(data, pos, kMessageHeaderSizes[fmt_])) {
          used = pos;
          return Event::need_more;
        }
        const ChunkStreamHeader prev = header(cs_id_);
        cur_ = prev;
        // Noted before the next state can start a new message, because a type-3 chunk advances the
        // timestamp only when it begins one.
        continuing_ = remaining(cs_id_) > 0;
        // A type-3 chunk has no timestamp field of its own, so the stored flag decides whether
        // four more bytes follow.
        bool ext = prev.ext_timestamp;
        if (fmt_ == 0) {
          cur_.timestamp = be::u24(&hdr_[0]);
          cur_.msg_length = be::u24(&hdr_[3]);
          cur_.msg_type = hdr_[6];
          cur_.msg_stream_id = be::u32_le(&hdr_[7]);
          cur_.ts_delta = 0;
          ext = cur_.timestamp == 0xFFFFFF;
        } else if (fmt_ != 3) {
          cur_.ts_delta = be::u24(&hdr_[0]);
          if (fmt_ == 1) {
            cur_.msg_length = be::u24(&hdr_[3]);
            cur_.msg_type = hdr_[6];
          }
          ext = cur_.ts_delta == 0xFFFFFF;
        }
        cur_.ext_timestamp = ext;
        have_ = 0;
        state_ = State::extended;
        [[fallthrough]];
      }

      case State::extended: {
        if (cur_.ext_timestamp) {
          if (!gather(data, pos, 4)) {
            used = pos;
            return Event::need_more;
          }
          const uint32_t value = be::u32(&hdr_[0]);
          have_ = 0;
          if (fmt_ == 0) {
            cur_.timestamp = value;
          } else if (fmt_ != 3) {
            cur_.ts_delta = value;
          }  // type 3: read and discarded
        }
        // Looked up again because put() may have returned for more bytes since the header was
        // parsed, and clear_streams() may have run in between.
        const ChunkStreamHeader prev = header(cs_id_);
        if (fmt_ == 1 || fmt_ == 2) {
          cur_.timestamp = prev.timestamp + cur_.ts_delta;  // wraps modulo 2^32
        } else if (fmt_ == 3 && !continuing_ && prev.ts_delta != 0) {
          // Repeats the last delta: after a message at 1000 with delta 40, this one is at 1040.
          // After a type-0 header the delta is 0 and the timestamp stays the same.
          cur_.timestamp = prev.timestamp + prev.ts_delta;
        }
        previous_[cs_id_] = cur_;

        Partial& p = partial_[cs_id_];
        if (p.remaining == 0) {  // a new message begins
          p.data.clear();
          p.remaining = cur_.msg_length;
          // An empty message is never counted as partial; it passes through the payload state and
          // completes at once.
          if (p.remaining > 0) {
            p.open = true;
            if (++partial_messages_ > limits_.max_partial_messages) {
              used = pos;
              return fail(Error::limit, fmt::format("more than {} chunk streams with a partial message",
                                                    limits_.max_partial_messages));
            }
            // Reserves at most 64 KiB, so a large announced length takes memory only as its
            // payload arrives.
            p.data.reserve(std::min<size_t>(p.remaining, 64 * 1024));
          }
        }
        // A 300-byte message with chunk size 128 arrives as 128, 128 and 44. The floor of 1 keeps
        // a chunk size of 0 from yielding chunks that never advance the message.
        payload_left_ = std::min(p.remaining, std::max<uint32_t>(chunk_size_, 1));
        state_ = State::payload;
        [[fallthrough]];
      }

      case State::payload: {
        Partial& p = partial_[cs_id_];
        const size_t n = std::min<size_t>(payload_left_, data.size() - pos);
        if (n > 0) {
          // Checked before the copy, so the held payload never passes the limit.
          if (partial_bytes_ + n > limits_.max_partial_bytes) {
            used = pos;
            return fail(Error::limit,
                        fmt::format("partial messages would hold more than {} bytes", limits_.max_partial_bytes));
          }
          p.data.insert(p.data.end(), data.begin() + pos, data.begin() + pos + n);
          partial_bytes_ += n;
          pos += n;
          payload_left_ -= uint32_t(n);
          p.remaining -= uint32_t(n);
        }
        if (payload_left_ > 0) {
          used = pos;
          return Event::need_more;
        }
        state_ = State::basic;
        used = pos;
        if (p.remaining > 0) return Event::chunk_done;
        if (p.open) --partial_messages_;
        p.open = false;
        // Must come before p.data is moved out below, while its size is still known. The body then
        // belongs to the message, and the limit no longer counts it.
        partial_bytes_ -= p.data.size();
        message_ = RtmpMessage{cur_.msg_type, cur_.msg_stream_id, cur_.timestamp, cs_id_,
                               std::make_shared<const Bytes>(std::exchange(p.data, Bytes{}))};
        return Event::message;
      }
    }
  }
}

}  // namespace qh::rtmp
