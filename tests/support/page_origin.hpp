#pragma once
// A loopback HTTP origin for pages in a web view: answers each GET with the
// page set for its path (else the default page), a 302 for /redirect when a
// target is given, and records every request line's path with its query.
// Pages report to the test by requesting "/report?..." here.
//
//   support::PageOrigin origin("<html>...</html>");
//   ... load origin.url() + "/" ...
//   support::eventually([&] { return origin.has_path("/report?loaded"); });
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::support {

class PageOrigin {
 public:
  explicit PageOrigin(std::string page = "", std::string redirect_to = "");
  ~PageOrigin();
  PageOrigin(const PageOrigin&) = delete;
  PageOrigin& operator=(const PageOrigin&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }
  // The body answered for `path` (its query left out).
  void set_page(const std::string& path, const std::string& body);
  // Every path asked for so far, with its query, in order.
  std::vector<std::string> paths();
  bool has_path(const std::string& path);
  // The queries of the "/report" requests, decoded, in order.
  std::vector<std::string> reports();

 private:
  void serve();
  std::string default_page_, redirect_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;  // under mu_
  std::vector<std::string> paths_;            // under mu_
};

}  // namespace qh::support
