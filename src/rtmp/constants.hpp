#pragma once
// The numbers of the RTMP protocol and of the FLV tags it carries, each named
// once for the whole program: message type ids, chunk stream ids, user control
// events, sizes, FLV codec ids and frame types, Enhanced RTMP packet types and
// FourCCs.
#include <cstddef>
#include <cstdint>

namespace qh::rtmp {

// ---- message type ids ------------------------------------------------------------

inline constexpr uint8_t MSG_SET_CHUNK_SIZE = 1;
inline constexpr uint8_t MSG_ABORT = 2;
inline constexpr uint8_t MSG_ACK = 3;
inline constexpr uint8_t MSG_USER_CONTROL = 4;
inline constexpr uint8_t MSG_WINDOW_ACK_SIZE = 5;
inline constexpr uint8_t MSG_SET_PEER_BW = 6;
inline constexpr uint8_t MSG_AUDIO = 8;
inline constexpr uint8_t MSG_VIDEO = 9;
inline constexpr uint8_t MSG_DATA_AMF3 = 15;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF3 = 16;
inline constexpr uint8_t MSG_COMMAND_AMF3 = 17;
inline constexpr uint8_t MSG_DATA_AMF0 = 18;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF0 = 19;
inline constexpr uint8_t MSG_COMMAND_AMF0 = 20;
inline constexpr uint8_t MSG_AGGREGATE = 22;

// ---- chunk stream ids --------------------------------------------------------------

// Protocol control messages; the ingest sends every message on it.
inline constexpr uint8_t CS_CONTROL = 2;
// The relay's connection commands (connect, releaseStream, FCPublish,
// createStream and the closing commands).
inline constexpr uint8_t CS_COMMAND = 3;
// The relay's message stream: publish, video and metadata.
inline constexpr uint8_t CS_STREAM = 4;
// The relay's audio.
inline constexpr uint8_t CS_AUDIO = 5;

// ---- user control events and Set Peer Bandwidth limit types -------------------------

inline constexpr uint16_t UC_STREAM_BEGIN = 0;
inline constexpr uint16_t UC_STREAM_EOF = 1;
inline constexpr uint16_t UC_PING_REQUEST = 6;
inline constexpr uint16_t UC_PING_RESPONSE = 7;

inline constexpr uint8_t PEER_BW_DYNAMIC = 2;

// ---- sizes -------------------------------------------------------------------------

inline constexpr uint8_t RTMP_VERSION = 3;
// C1, C2, S1 and S2.
inline constexpr size_t RTMP_HANDSHAKE_SIZE = 1536;
// The random part of C1, after its time and four zero bytes.
inline constexpr size_t RTMP_HANDSHAKE_RANDOM_SIZE = RTMP_HANDSHAKE_SIZE - 8;
// The chunk size of a new connection, both ways.
inline constexpr uint32_t kDefaultChunkSize = 128;
// The chunk size that the ingest and the relay announce and then write with.
inline constexpr uint32_t RTMP_CHUNK_SIZE = 4096;
// Largest chunk size a peer may announce.
inline constexpr uint32_t kMaxChunkSize = 0xFFFFFF;
// Largest body the 24-bit length field can describe.
inline constexpr size_t kMaxMessageLength = 0xFFFFFF;
// Timestamps from this value up travel in the extended timestamp field.
inline constexpr uint32_t EXTENDED_TIMESTAMP = 0xFFFFFF;

// ---- FLV video tags ----------------------------------------------------------------
// Byte 0: the frame type in bits 6-4 and, in a legacy tag, the codec id in the
// low four bits; bit 7 set marks an Enhanced RTMP tag, whose low four bits are
// the packet type.

inline constexpr int FLV_FRAME_KEY = 1;
inline constexpr int FLV_FRAME_INTER = 2;
inline constexpr int FLV_FRAME_COMMAND = 5;

inline constexpr int FLV_VIDEO_AVC = 7;
// Ids that encoders used for HEVC and AV1 before Enhanced RTMP.
inline constexpr int FLV_VIDEO_HEVC = 12;
inline constexpr int FLV_VIDEO_AV1 = 13;
// Byte 1 of an AVC (or legacy HEVC / AV1) tag.
inline constexpr int AVC_SEQUENCE_HEADER = 0;
inline constexpr int AVC_NALU = 1;
inline constexpr int AVC_END_OF_SEQUENCE = 2;

inline constexpr uint8_t VIDEO_EX_HEADER = 0x80;
inline constexpr int VIDEO_PACKET_SEQUENCE_START = 0;
inline constexpr int VIDEO_PACKET_CODED_FRAMES = 1;
inline constexpr int VIDEO_PACKET_SEQUENCE_END = 2;
inline constexpr int VIDEO_PACKET_CODED_FRAMES_X = 3;
inline constexpr int VIDEO_PACKET_METADATA = 4;
inline constexpr int VIDEO_PACKET_MPEG2TS_SEQUENCE_START = 5;
inline constexpr int VIDEO_PACKET_MULTITRACK = 6;

// ---- FLV audio tags ----------------------------------------------------------------
// Byte 0: the sound format in the high four bits.

inline constexpr int FLV_AUDIO_AAC = 10;
// Byte 1 of an AAC tag.
inline constexpr int AAC_SEQUENCE_HEADER = 0;
// Enhanced RTMP audio: the low four bits of byte 0 are the packet type.
inline constexpr int FLV_AUDIO_EX_HEADER = 9;
inline constexpr int AUDIO_PACKET_SEQUENCE_START = 0;
inline constexpr int AUDIO_PACKET_CODED_FRAMES = 1;
inline constexpr int AUDIO_PACKET_MULTICHANNEL_CONFIG = 4;
inline constexpr int AUDIO_PACKET_MULTITRACK = 5;

// ---- Enhanced RTMP multitrack and FourCCs ------------------------------------------
// A multitrack tag: byte 1 holds the multitrack type (high four bits) and the
// packet type (low four bits), bytes 2-5 the FourCC, byte 6 the track id.

inline constexpr size_t MULTITRACK_TRACK_ID_AT = 6;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}
inline constexpr uint32_t FOURCC_AVC1 = fourcc("avc1");
inline constexpr uint32_t FOURCC_HVC1 = fourcc("hvc1");
inline constexpr uint32_t FOURCC_AV01 = fourcc("av01");
inline constexpr uint32_t FOURCC_VP09 = fourcc("vp09");
inline constexpr uint32_t FOURCC_MP4A = fourcc("mp4a");
inline constexpr uint32_t FOURCC_OPUS = fourcc("Opus");

}  // namespace qh::rtmp
