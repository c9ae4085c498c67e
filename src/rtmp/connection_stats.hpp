#pragma once
// Counters and times of one RTMP connection: an ingest connection, the ingest
// server's aggregate and its snapshots, and each outbound relay. A plain record,
// written and read on the event loop only.
#include <cstdint>
#include <optional>
#include <string>

namespace qh::rtmp {

struct ConnectionStats {
  int64_t packets_received = 0;  // complete messages received
  int64_t packets_sent = 0;      // messages sent (acknowledgements included)
  int64_t bytes_received = 0;    // payload bytes of those messages, without chunk headers
  int64_t bytes_sent = 0;
  int64_t video_frames = 0;
  int64_t audio_frames = 0;
  std::optional<double> start_time;        // wall clock, seconds since the epoch
  std::optional<double> last_packet_time;  // monotonic seconds
  std::optional<double> start_mono;        // monotonic seconds
  bool is_connected = false;
  std::optional<std::string> client_ip;  // "host:port"
};

}  // namespace qh::rtmp
