/*
 * Builds ffmpeg command lines for synthetic or recorded media and runs them. ffmpeg_media_args
 * lays out the inputs, then the encoding, and stops before the output; its callers append the FLV
 * format and a URL or path.
 */
#include "support/ffmpeg.hpp"

#include <fmt/format.h>

namespace qh::support {

bool ffmpeg_available() {
  std::string out;
  return run_command({"ffmpeg", "-hide_banner", "-version"}, &out, 20) == 0;
}

std::vector<std::string> ffmpeg_media_args(const FfmpegMedia& m) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-y"};
  // An input option, so it has to stand before the -i that it paces.
  if (m.realtime) a.push_back("-re");
  a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}", m.width, m.height, m.fps)});
  if (m.audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"});
  // The generated sources have no end of their own; placed after the inputs, -t limits the output.
  a.insert(a.end(), {"-t", fmt::format("{}", m.seconds), "-c:v", "libx264", "-preset", "veryfast"});
  if (m.bframes > 0) {
    a.insert(a.end(), {"-bf", std::to_string(m.bframes)});
  } else {
    a.insert(a.end(), {"-tune", "zerolatency"});
  }
  // Equal limits and no scene-cut keyframes fix the spacing: gop 60 at 30 fps gives a keyframe
  // every 2 s.
  a.insert(a.end(), {"-pix_fmt", "yuv420p", "-g", std::to_string(m.gop), "-keyint_min", std::to_string(m.gop),
                     "-sc_threshold", "0"});
  if (m.audio) a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k"});
  return a;
}

Process start_ffmpeg_publisher(const std::string& url, const FfmpegMedia& media, const std::string& log_path) {
  auto argv = ffmpeg_media_args(media);
  argv.insert(argv.end(), {"-f", "flv", url});
  return Process::start(argv, log_path);
}

bool make_flv_file(const std::string& path, const FfmpegMedia& media) {
  FfmpegMedia m = media;
  // Paced output would take about 5 s to write 5 s of media.
  m.realtime = false;
  auto argv = ffmpeg_media_args(m);
  argv.insert(argv.end(), {"-f", "flv", path});
  std::string out;
  return run_command(argv, &out, 120) == 0;
}

Process start_ffmpeg_file_publisher(const std::string& flv_path, const std::string& url, const std::string& log_path) {
  return Process::start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-i", flv_path, "-c",
                         "copy", "-f", "flv", url},
                        log_path);
}

}  // namespace qh::support
