#include "relay/chunk_decoder.hpp"

#include "ingest/byte_order.hpp"

#include <algorithm>
#include <string>

namespace qh::relay {

namespace {
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
}

void ChunkDecoder::feed(std::span<const uint8_t> bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

void ChunkDecoder::reset() {
  in_.clear();
  pos_ = 0;
  chunk_size_ = kDefaultChunkSize;
  clear_streams();
}

void ChunkDecoder::clear_streams() {
  prev_headers_.clear();
  msg_buffers_.clear();
  msg_remaining_.clear();
  buffered_payload_ = 0;
  in_chunk_ = false;
  cur_left_ = 0;
  header_need_ = 1;
}

size_t ChunkDecoder::open_messages() const {
  return static_cast<size_t>(
      std::count_if(msg_remaining_.begin(), msg_remaining_.end(), [](const auto& kv) { return kv.second > 0; }));
}

size_t ChunkDecoder::missing() const {
  if (in_chunk_) return cur_left_;
  size_t have = buffered();
  return have == 0 ? 0 : (header_need_ > have ? header_need_ - have : 0);
}

void ChunkDecoder::compact() {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > in_.size()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

bool ChunkDecoder::parse_header() {
  const uint8_t* p = in_.data() + pos_;
  const size_t have = buffered();
  header_need_ = 1;
  if (have < 1) return false;

  const uint8_t fmt = p[0] >> 6;
  uint32_t csid = p[0] & 0x3F;
  size_t n = 1;
  if (csid == 0) {
    header_need_ = 2;
    if (have < 2) return false;
    csid = p[1] + 64u;
    n = 2;
  } else if (csid == 1) {
    header_need_ = 3;
    if (have < 3) return false;
    csid = p[2] * 256u + p[1] + 64u;
    n = 3;
  }

  static constexpr size_t kHeaderSize[4] = {11, 7, 3, 0};
  const size_t mh = kHeaderSize[fmt];
  header_need_ = n + mh;
  if (have < header_need_) return false;

  ChunkStreamHeader h;
  if (auto it = prev_headers_.find(csid); it != prev_headers_.end()) h = it->second;
  const auto rem_it = msg_remaining_.find(csid);
  const bool in_progress = rem_it != msg_remaining_.end() && rem_it->second > 0;

  const uint8_t* m = p + n;
  if (fmt <= 2) {
    const uint32_t field = be::u24(m);
    const bool ext = field == kExtendedTimestamp;
    if (ext) {
      header_need_ += 4;
      if (have < header_need_) return false;
    }
    const uint32_t value = ext ? be::u32(m + mh) : field;
    h.ext_timestamp = ext;
    if (fmt == 0) {
      h.msg_len = be::u24(m + 3);
      h.msg_type = m[6];
      h.stream_id = be::u32_le(m + 7);
      h.timestamp = value;
      h.ts_delta = 0;
    } else {
      if (fmt == 1) {
        h.msg_len = be::u24(m + 3);
        h.msg_type = m[6];
      }
      h.timestamp = h.timestamp + value;  // modulo 2^32
      h.ts_delta = value;
    }
  } else {
    if (h.ext_timestamp) {
      header_need_ += 4;
      if (have < header_need_) return false;
    }
    if (!in_progress) h.timestamp = h.timestamp + h.ts_delta;
  }

  pos_ += header_need_;
  prev_headers_[csid] = h;

  if (!in_progress) {
    if (h.msg_len > 0 && open_messages() >= kMaxOpenMessages) {
      throw ProtocolError("more than " + std::to_string(kMaxOpenMessages) +
                          " partial messages on different chunk streams");
    }
    msg_buffers_[csid].clear();
    msg_remaining_[csid] = h.msg_len;
  }
  in_chunk_ = true;
  cur_csid_ = csid;
  cur_type_ = h.msg_type;
  cur_left_ = std::min(msg_remaining_[csid], chunk_size_);
  return true;
}

std::optional<InboundMessage> ChunkDecoder::next() {
  for (;;) {
    if (!in_chunk_ && !parse_header()) {
      compact();
      return std::nullopt;
    }
    const size_t take = std::min<size_t>(cur_left_, buffered());
    if (take > 0) {
      if (buffered_payload_ + take > kMaxBufferedBytes) {
        throw ProtocolError("partial messages exceed " + std::to_string(kMaxBufferedBytes) + " bytes");
      }
      Bytes& buf = msg_buffers_[cur_csid_];
      buf.insert(buf.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 in_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
      pos_ += take;
      buffered_payload_ += take;
      cur_left_ -= static_cast<uint32_t>(take);
      msg_remaining_[cur_csid_] -= static_cast<uint32_t>(take);
    }
    if (cur_left_ > 0) {
      compact();
      return std::nullopt;
    }
    in_chunk_ = false;
    header_need_ = 1;
    if (msg_remaining_[cur_csid_] == 0) {
      InboundMessage msg;
      msg.type = cur_type_;
      msg.chunk_stream = cur_csid_;
      msg.timestamp = prev_headers_[cur_csid_].timestamp;
      auto node = msg_buffers_.extract(cur_csid_);
      if (!node.empty()) msg.body = std::move(node.mapped());
      buffered_payload_ -= msg.body.size();
      compact();
      return msg;
    }
  }
}

}  // namespace qh::relay
