#pragma once
// How the intakes read a publisher's video and audio tag bodies: pure
// functions over the bytes, which read at most the first 7 bytes and never
// past the end of the tag (the publisher's bytes are untrusted).
#include "aio/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qh {

// Bytes of an Enhanced RTMP tag header: the type byte and the FourCC.
inline constexpr int ENHANCED_RTMP_MIN_HEADER_SIZE = 5;
// Enhanced RTMP packet type of a sequence start.
inline constexpr int ENHANCED_RTMP_SEQUENCE_HEADER = 0;

}  // namespace qh

namespace qh::media {

// Bytes from which an Enhanced RTMP video tag is read by the Enhanced rules;
// a shorter one is read by the legacy rules.
inline constexpr size_t ENHANCED_VIDEO_MIN_SIZE = 6;
// Enhanced RTMP video packet type of a multitrack tag.
inline constexpr int ENHANCED_VIDEO_MULTITRACK = 6;
// Enhanced RTMP packet types that carry coded pictures (CodedFrames, CodedFramesX).
inline constexpr std::array<int, 2> ENHANCED_CODED_FRAME_TYPES = {1, 3};

// A video tag as the video intake reads it. Meaningful only for a tag of at
// least 2 bytes.
struct VideoTag {
  bool enhanced = false;         // read by the Enhanced rules (bit 7 set, at least 6 bytes)
  bool sequence_header = false;  // Enhanced SequenceStart, or legacy FrameType 1 with AVCPacketType 0
  // Enhanced: the packet type (of the carried track for a multitrack tag), and
  // the FourCC as text, bytes that are not ASCII dropped.
  int packet_type = -1;
  std::string fourcc_text;
  // Legacy: the three header fields.
  int frame_type = 0;
  int codec_id = 0;
  int avc_packet_type = 0;
  // The track of a sequence header: byte 6 of a multitrack tag (none when the
  // tag has no byte 6), else 0.
  std::optional<int> track;
  // The codec recorded for the track: 4 raw bytes (Enhanced), or the legacy
  // FourCC table's entry for the codec id.
  std::string track_codec;
};

VideoTag classify_video(std::span<const uint8_t> data);

// A keyframe that carries a picture: legacy FrameType 1, or Enhanced FrameType
// 1 with a coded-frames packet type (of the carried track for a multitrack tag).
bool _is_video_keyframe(std::span<const uint8_t> data);

// "AVC", "HEVC", "AV1", or the codec id in decimal.
std::string video_codec_label(int codec_id);

// Bytes below 0x80 of `bytes`, as text.
std::string ascii_only(std::span<const uint8_t> bytes);

// The layout of an audio tag body, chosen from byte 0.
enum class AudioLayout : uint8_t {
  unclassified,    // fewer than 2 bytes
  aac,             // legacy, sound format 10
  opus,            // legacy, sound format 13
  other,           // legacy, any other sound format with bit 7 clear
  enhanced_short,  // bit 7 set, fewer than ENHANCED_RTMP_MIN_HEADER_SIZE bytes
  enhanced,        // Enhanced RTMP audio
};

// An audio tag as the audio intake reads it.
struct AudioTag {
  AudioLayout layout = AudioLayout::unclassified;
  // Byte 1 is 0 (aac, opus, enhanced): a sequence header.
  bool sequence_header = false;
  // Enhanced, from a tag of 7 bytes or more: bytes 2-5 (not ASCII dropped)
  // and byte 6; empty and -1 for a tag of 5 or 6 bytes.
  std::string fourcc;
  int packet_type = -1;
  int track_id = -1;
};

AudioTag classify_audio(std::span<const uint8_t> data);

// An Enhanced RTMP AAC tag as a standard AAC tag: 0xAF, 0x00 (sequence header)
// or 0x01 (coded frame), then the bytes from 7 on. None for a tag of 7 bytes
// or fewer.
std::optional<Bytes> enhanced_to_standard_aac(std::span<const uint8_t> data, bool sequence_header);

}  // namespace qh::media
