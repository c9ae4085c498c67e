#pragma once
// Destination tag rewriting: taking legacy FLV and Enhanced RTMP tag bodies
// apart and building the forms that a destination receives (one track
// extracted as a legacy tag, two legacy feeds wrapped as the tracks of one
// Enhanced RTMP publish, AAC audio as Enhanced audio).
//
// Pure functions of their arguments: no state, no logging, any thread. Each
// builds one new body, its header followed by a copy of the payload, and never
// looks inside the payload. A tag that a function does not accept gives none.
#include "aio/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace qh::media {

// A legacy video tag of codec 7, 12 or 13 with packet type 0 or 1, as
// (packet type, the bytes after the composition time).
std::optional<std::pair<int, Bytes>> _legacy_video_payload(std::span<const uint8_t> data);
// An AAC tag as (AAC packet type as found, the bytes after it).
std::optional<std::pair<int, Bytes>> _legacy_audio_payload(std::span<const uint8_t> data);

// An Enhanced RTMP video tag (a one-track multitrack packet for a track other
// than 0). The FourCC follows codec_id, the legacy codec id of the wrapped tag
// (byte 0 & 0x0F: 7 "avc1", 12 "hvc1", 13 "av01", any other "avc1"). Throws
// std::out_of_range for a track outside 0..255 or an inner_pt outside 0..15.
Bytes _enhanced_video_wrap(std::span<const uint8_t> payload, int inner_pt, int frame_type, int track, int codec_id = 7);
// AAC as an Enhanced RTMP "mp4a" audio tag.
Bytes _enhanced_audio_wrap(std::span<const uint8_t> payload, int packet_type);

// One track of an Enhanced RTMP video tag as a legacy FLV tag; a legacy tag
// unchanged for track 0.
std::optional<Bytes> _enhanced_to_legacy_video(std::span<const uint8_t> data, int track);

}  // namespace qh::media
