/*
 * Runs a real nginx in a temporary folder and reads back what it did. Construction picks ports,
 * writes a config from the options and starts the process, returning only once each port in use
 * accepts connections; stop() and start() then reuse the same ports and config. What the server is
 * doing is judged by fetching its statistics page over HTTP and searching the XML as text.
 * Recordings are read by an FLV parser that keeps its place between calls, so a file can be
 * followed while nginx still appends to it.
 */
#include "support/nginx_rtmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qh::support {

namespace {
// nginx refuses a config whose load_module file is absent, so a machine without this module ends
// in the exception from start().
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
}  // namespace

// The order matters: the config contains the port numbers, and nginx needs the record and temp
// folders to exist when it runs. rtmps_port_ stays 0 without a certificate, and the other methods
// take that 0 to mean "no TLS".
NginxRtmp::NginxRtmp(Options options) : options_(std::move(options)) {
  rtmp_port_ = free_port();
  http_port_ = free_port();
  if (!options_.tls_cert.empty()) rtmps_port_ = free_port();
  std::filesystem::create_directories(record_dir());
  std::filesystem::create_directories(dir_.file("tmp"));
  write_config();
  start();
}

NginxRtmp::~NginxRtmp() {
  if (process_.pid() > 0 && process_.running()) kill();
}

std::string NginxRtmp::url() const { return url(options_.app); }

std::string NginxRtmp::url(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(rtmp_port_) + "/" + app;
}

std::string NginxRtmp::tls_url(const std::string& host) const { return tls_url(host, options_.app); }

std::string NginxRtmp::tls_url(const std::string& host, const std::string& app) const {
  return "rtmps://" + host + ":" + std::to_string(rtmps_port_) + "/" + app;
}

// Written once, by the constructor; a later start() reads the same file. Option values go in
// verbatim, so they must not contain characters that nginx syntax treats specially, such as
// spaces, quotes or semicolons.
void NginxRtmp::write_config() {
  const std::string d = dir_.path();
  std::ofstream f(dir_.file("nginx.conf"));
  f << "load_module " << kRtmpModule << ";\n";
  if (rtmps_port_) f << "load_module " << kStreamModule << ";\n";
  f << "worker_processes 1;\n"
       "master_process off;\n"
    << "pid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log info;\n"
    << "events { worker_connections 256; }\n"
    << "rtmp {\n  server {\n    listen 127.0.0.1:" << rtmp_port_ << ";\n    chunk_size 4096;\n";
  std::vector<std::string> apps = {options_.app};
  apps.insert(apps.end(), options_.more_apps.begin(), options_.more_apps.end());
  for (const auto& app : apps) {
    f << "    application " << app << " {\n      live on;\n";
    // Only the main application pushes; the ones from more_apps get the same hook and recording
    // settings but no push targets.
    if (app == options_.app) {
      for (const auto& target : options_.push) f << "      push " << target << ";\n";
    }
    // With the GET method the module passes the stream key as the query argument "name", which the
    // /on_publish location below reads as $arg_name. A 403 from there makes the module refuse the
    // publish.
    if (!options_.refused_key.empty()) {
      f << "      notify_method get;\n      on_publish http://127.0.0.1:" << http_port_ << "/on_publish;\n";
    }
    // "record_unique off" keeps timestamps out of the file names, so that stream "key" is recorded
    // as key.flv, the name recording() builds.
    if (options_.record) {
      f << "      record all;\n      record_path " << record_dir() << ";\n      record_unique off;\n";
    }
    f << "    }\n";
  }
  f << "  }\n}\n"
    << "http {\n  access_log off;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n"
    << "  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n"
    << "    location /stat { rtmp_stat all; }\n";
  if (!options_.http_root.empty()) f << "    location /files/ { alias " << options_.http_root << "/; }\n";
  if (!options_.refused_key.empty()) {
    f << "    location /on_publish {\n      if ($arg_name = \"" << options_.refused_key
      << "\") { return 403; }\n      return 200;\n    }\n";
  }
  f << "  }\n}\n";
  // The stream block ends TLS and passes the plain bytes on to the RTMP port, so a publisher
  // coming in over rtmps reaches the same applications.
  if (rtmps_port_) {
    f << "stream {\n  server {\n    listen 127.0.0.1:" << rtmps_port_ << " ssl;\n"
      << "    ssl_certificate " << options_.tls_cert << ";\n"
      << "    ssl_certificate_key " << options_.tls_key << ";\n"
      << "    proxy_pass 127.0.0.1:" << rtmp_port_ << ";\n  }\n}\n";
  }
}

// Call it only when no nginx of this object is running: the new child is launched before the
// assignment to process_ ends the old one, which would still hold the ports. "daemon off;" keeps
// nginx in the launched process, so that process_ has the right pid to signal and wait for.
void NginxRtmp::start() {
  process_ = Process::start(
      {"nginx", "-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log"), "-g", "daemon off;"},
      dir_.file("nginx.out"));
  bool up = wait_for_port(rtmp_port_, 10.0) && wait_for_port(http_port_, 10.0) &&
            (!rtmps_port_ || wait_for_port(rtmps_port_, 10.0));
  if (!up) {
    // The log is read before the throw because it lies in dir_, which is deleted when the
    // exception leaves the constructor.
    std::string log = error_log();
    kill();
    throw std::runtime_error("nginx did not start: " + log);
  }
}

void NginxRtmp::stop() {
  if (process_.pid() <= 0 || !process_.running()) return;
  process_.signal(SIGTERM);  // fast shutdown: publishers would hold a graceful one open
  // wait() gives an empty optional only on time-out; an exit status of 0 still counts as ended.
  if (!process_.wait(10.0)) kill();
}

// Does nothing when no child runs. The wait also reaps the process, after which start() can bind
// the ports again.
void NginxRtmp::kill() {
  if (process_.pid() <= 0 || !process_.running()) return;
  process_.signal(SIGKILL);
  process_.wait(10.0);
}

bool NginxRtmp::running() { return process_.pid() > 0 && process_.running(); }

std::string NginxRtmp::error_log() const {
  std::ifstream f(dir_.file("error.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A failed fetch becomes an empty string, which is_publishing() reports as false.
std::string NginxRtmp::stat() { return http_get(http_port_, "/stat").value_or(""); }

bool NginxRtmp::is_publishing(const std::string& stream) { return is_publishing(stream, ""); }

// An empty app searches the whole page. Otherwise the page is first cut down to that application's
// section; when there is none, the text left is empty and the answer is false.
bool NginxRtmp::is_publishing(const std::string& stream, const std::string& app) {
  std::string xml = stat();
  if (!app.empty()) {
    // The application's own section of the page: the one whose first <name> is the app's.
    std::string section;
    for (size_t at = xml.find("<application>"); at != std::string::npos; at = xml.find("<application>", at + 1)) {
      const size_t name = xml.find("<name>", at);
      const size_t end = xml.find("</application>", at);
      if (name == std::string::npos || end == std::string::npos) break;
      // 13 is the length of "<name>" (6) plus "</name>" (7): for "live", 17 characters are
      // compared. Matching the closing tag too keeps "live" from matching "live2".
      if (xml.compare(name, app.size() + 13, "<name>" + app + "</name>") == 0) {
        section = xml.substr(at, end - at);
        break;
      }
    }
    xml = std::move(section);
  }
  const std::string name = "<name>" + stream + "</name>";
  for (size_t pos = xml.find("<stream>"); pos != std::string::npos; pos = xml.find("<stream>", pos + 1)) {
    size_t end = xml.find("</stream>", pos);
    std::string section = xml.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Both marks must lie in the same stream section, so a stream that is listed but has no
    // publisher does not count.
    if (section.find(name) != std::string::npos && section.find("<publishing/>") != std::string::npos) return true;
  }
  return false;
}

std::vector<FlvTag> read_flv(const std::string& path) { return FlvTail(path).read_new(); }

// pending_ holds bytes read but not yet parsed; once the header is done it starts at a tag
// boundary. A missing file, or one that has not grown, gives no tags, and the next call tries
// again.
std::vector<FlvTag> FlvTail::read_new() {
  std::vector<FlvTag> tags;
  {
    std::ifstream f(path_, std::ios::binary);
    if (!f) return tags;
    f.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(std::max<std::streamoff>(0, f.tellg()));
    if (end <= offset_) return tags;
    const size_t had = pending_.size();
    pending_.resize(had + (end - offset_));
    f.seekg(static_cast<std::streamoff>(offset_));
    f.read(reinterpret_cast<char*>(pending_.data() + had), static_cast<std::streamsize>(end - offset_));
    const auto got = static_cast<size_t>(std::max<std::streamsize>(0, f.gcount()));
    pending_.resize(had + got);
    // Advances by the bytes really read, not by whole tags: the rest of a cut-off tag stays in
    // pending_ and is not read again.
    offset_ += got;
  }
  const Bytes& data = pending_;
  auto u24 = [&](size_t at) { return (size_t{data[at]} << 16) | (size_t{data[at + 1]} << 8) | data[at + 2]; };
  size_t pos = 0;
  if (!header_done_) {
    if (data.size() < 13) return tags;
    if (data[0] != 'F' || data[1] != 'L' || data[2] != 'V') {
      pending_.clear();  // not an FLV file: nothing will ever come of it
      return tags;
    }
    // Bytes 5 to 8 hold the header size, big-endian. The usual 9 plus the 4-byte size field gives
    // 13, where the first tag starts.
    pos = ((size_t{data[5]} << 24) | u24(6)) + 4;  // header, then the first previous-tag size
    if (pos > data.size()) return tags;
    header_done_ = true;
  }
  while (pos + 11 <= data.size()) {
    const size_t size = u24(pos + 1);
    // For a 5-byte body the tag takes 11 + 5 + 4 = 20 bytes; with 19 there, it waits for the next
    // call.
    if (pos + 11 + size + 4 > data.size()) break;  // the tag and its trailing size, whole
    FlvTag t;
    t.type = data[pos] & 0x1F;
    // The low 24 bits come first and the top 8 bits follow in byte 7: 00 03 E8 with 01 gives
    // 16777216 + 1000 = 16778216 ms.
    t.timestamp = static_cast<int64_t>(u24(pos + 4) | (size_t{data[pos + 7]} << 24));
    auto begin = data.begin() + static_cast<std::ptrdiff_t>(pos + 11);
    t.body = std::make_shared<const Bytes>(begin, begin + static_cast<std::ptrdiff_t>(size));
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return tags;
}

// Asks with HTTP/1.0 and "Connection: close", so the end of the body is simply the server closing
// the connection, with no chunked encoding to undo.
std::optional<std::string> http_get(uint16_t port, const std::string& path, double limit_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{};
  // Split into whole seconds and microseconds: 2.5 becomes 2 and 500000. The limit applies to each
  // socket call, not to the whole exchange, and 0 would mean no limit.
  tv.tv_sec = static_cast<time_t>(limit_s);
  tv.tv_usec = static_cast<suseconds_t>((limit_s - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string response;
      char buf[8192];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
      if (auto body = response.find("\r\n\r\n"); body != std::string::npos && response.rfind("HTTP/1.", 0) == 0 &&
                                                 response.find(" 200 ") != std::string::npos) {
        result = response.substr(body + 4);
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace qh::support
