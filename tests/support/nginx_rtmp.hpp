#pragma once
// nginx with the RTMP module as a real RTMP destination for tests: a config on
// free loopback ports in a temporary folder, nginx run in the foreground as one
// process, stopped by pid. Optional: TLS in front of it (the stream module) for
// rtmps, recording of every published stream, and the statistics page.
//
//   support::NginxRtmp nginx({.record = true});
//   relay url: nginx.url()  ->  "rtmp://127.0.0.1:<port>/live"
//   nginx.is_publishing("key")
// A destination that refuses one stream key at publish: {.refused_key = "k"}.
// Several applications on the one server (each like the first, recording
// included): {.more_apps = {"second"}}, then nginx.url("second") and
// nginx.is_publishing("key", "second"). Recordings of every application go to
// record_dir(), named after the stream: give each destination its own key.
#include "aio/types.hpp"
#include "support/net.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qh::support {

class NginxRtmp {
 public:
  struct Options {
    std::string app = "live";
    bool record = false;  // "record all" into record_dir()
    // TLS in front of the RTMP port (rtmps): certificate and key files.
    std::string tls_cert;
    std::string tls_key;
    // Applications besides `app`, set up the same way.
    std::vector<std::string> more_apps;
    // rtmp:// URLs that `app` pushes every stream published to it on to.
    std::vector<std::string> push;
    // When set, every application asks its on_publish hook (nginx's own HTTP
    // server) and the hook refuses a publish under this stream key.
    std::string refused_key;
    // When set, the HTTP server also serves the files of this folder under "/files/".
    std::string http_root;
  };

  // Writes the config and starts nginx; throws std::runtime_error when it does
  // not come up.
  explicit NginxRtmp(Options options);
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  uint16_t rtmp_port() const { return rtmp_port_; }
  uint16_t rtmps_port() const { return rtmps_port_; }  // 0 without TLS
  uint16_t http_port() const { return http_port_; }
  std::string url() const;                             // rtmp://127.0.0.1:<port>/<app>
  std::string url(const std::string& app) const;       // rtmp://127.0.0.1:<port>/<given app>
  std::string tls_url(const std::string& host) const;  // rtmps://<host>:<port>/<app>
  std::string tls_url(const std::string& host, const std::string& app) const;

  // Starts nginx again on the same ports after stop() or kill().
  void start();
  // Graceful stop (SIGQUIT: lets publishers finish), waits for the exit.
  void stop();
  // SIGKILL, waits for the exit: every connection drops at once.
  void kill();
  bool running();
  // nginx's one process (master_process off), for its CPU time.
  int pid() const { return process_.pid(); }

  // The statistics page (XML), or empty when it cannot be fetched.
  std::string stat();
  // True when the stat page shows `stream` being published, in any
  // application or in the one named.
  bool is_publishing(const std::string& stream);
  bool is_publishing(const std::string& stream, const std::string& app);
  // Folder of the recordings and the recorded file of one stream.
  std::string record_dir() const { return dir_.file("rec"); }
  std::string recording(const std::string& stream) const { return record_dir() + "/" + stream + ".flv"; }
  std::string error_log() const;

 private:
  void write_config();

  Options options_;
  TempDir dir_;
  uint16_t rtmp_port_ = 0;
  uint16_t rtmps_port_ = 0;
  uint16_t http_port_ = 0;
  Process process_;
};

// One tag of an FLV file (a recording, or a file made by ffmpeg).
struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script data
  int64_t timestamp = 0;
  SharedBytes body;
};

// The tags of an FLV file, in order; empty when it is not one.
std::vector<FlvTag> read_flv(const std::string& path);

// Follows an FLV file that is still being written (a live recording): each
// call reads only what was appended since the last one and returns the tags
// completed meanwhile. Cheap enough to call from a condition polled on the
// event loop, where reading the whole file again would stall the loop.
class FlvTail {
 public:
  explicit FlvTail(std::string path) : path_(std::move(path)) {}
  std::vector<FlvTag> read_new();

 private:
  std::string path_;
  uint64_t offset_ = 0;  // bytes of the file consumed
  Bytes pending_;        // an incomplete tag (or header) at the end of the file
  bool header_done_ = false;
};

// One HTTP GET on 127.0.0.1:port; the response body, or nothing.
std::optional<std::string> http_get(uint16_t port, const std::string& path, double limit_s = 5.0);

}  // namespace qh::support
