#pragma once
// ffmpeg as a test peer: a publisher of synthetic audio and video over RTMP, or
// an FLV file of the same media. Started from an argv array, stopped by pid.
//
//   auto pub = support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + port + "/live/key", {.seconds = 3});
//   ... pub.wait(20);
#include "support/net.hpp"

#include <string>
#include <vector>

namespace qh::support {

struct FfmpegMedia {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int gop = 60;          // frames between keyframes
  double seconds = 5.0;  // length of the media
  bool audio = true;     // a 1 kHz AAC tone
  bool realtime = true;  // pace the output at the media's own rate (-re)
  // B-frames, as x264 makes them by default (no zero-latency tuning); 0: none.
  int bframes = 0;
};

// True when an ffmpeg executable is on the PATH.
bool ffmpeg_available();

// The arguments that describe the media and its encoding (without output).
std::vector<std::string> ffmpeg_media_args(const FfmpegMedia& media);

// Publishes the media to an rtmp:// URL. The log goes to `log_path` when given.
Process start_ffmpeg_publisher(const std::string& url, const FfmpegMedia& media = {}, const std::string& log_path = "");

// Writes the media to an FLV file (as fast as it can); true on success.
bool make_flv_file(const std::string& path, const FfmpegMedia& media = {});

// Publishes an existing FLV file at its own pace, without re-encoding.
Process start_ffmpeg_file_publisher(const std::string& flv_path, const std::string& url,
                                    const std::string& log_path = "");

}  // namespace qh::support
