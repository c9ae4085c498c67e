#pragma once
// The FLV and Enhanced RTMP tag numbers that the controller's tag rewriting and
// routing read and write. One small place until the RTMP protocol library
// names them for the whole program (same names, same namespace): the codec id
// to FourCC pairs are StreamController::CODEC_NAMES.
#include <cstddef>
#include <cstdint>

namespace qh::rtmp {

// ---- FLV video tags ----------------------------------------------------------------
// Byte 0: the frame type in bits 6-4 and, in a legacy tag, the codec id in the
// low four bits; bit 7 set marks an Enhanced RTMP tag, whose low four bits are
// the packet type.

inline constexpr int FLV_FRAME_KEY = 1;
inline constexpr int FLV_FRAME_INTER = 2;

inline constexpr int FLV_VIDEO_AVC = 7;
// Ids that encoders used for HEVC and AV1 before Enhanced RTMP.
inline constexpr int FLV_VIDEO_HEVC = 12;
inline constexpr int FLV_VIDEO_AV1 = 13;
// Byte 1 of an AVC (or legacy HEVC / AV1) tag.
inline constexpr int AVC_SEQUENCE_HEADER = 0;
inline constexpr int AVC_NALU = 1;

inline constexpr uint8_t VIDEO_EX_HEADER = 0x80;
inline constexpr int VIDEO_PACKET_SEQUENCE_START = 0;
inline constexpr int VIDEO_PACKET_CODED_FRAMES = 1;
inline constexpr int VIDEO_PACKET_CODED_FRAMES_X = 3;
inline constexpr int VIDEO_PACKET_MULTITRACK = 6;

// ---- FLV audio tags ----------------------------------------------------------------
// Byte 0: the sound format in the high four bits.

inline constexpr int FLV_AUDIO_AAC = 10;
// Enhanced RTMP audio: the low four bits of byte 0 are the packet type.
inline constexpr int FLV_AUDIO_EX_HEADER = 9;

// ---- Enhanced RTMP multitrack and FourCCs ------------------------------------------
// A multitrack tag: byte 1 holds the multitrack type (high four bits) and the
// packet type (low four bits), bytes 2-5 the FourCC, byte 6 the track id.

inline constexpr size_t MULTITRACK_TRACK_ID_AT = 6;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}
inline constexpr uint32_t FOURCC_MP4A = fourcc("mp4a");

}  // namespace qh::rtmp
