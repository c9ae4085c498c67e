/*
 * A small HTTP server on a loopback port that hands out test pages and remembers what was asked
 * for. One background thread accepts connections and answers them one after another, closing each
 * after its answer. The test's thread sets pages and reads the recorded paths meanwhile, so both
 * lists are used under mu_. Pages report back by requesting /report? with their text as the query,
 * which is decoded when the test asks for it.
 */
#include "support/page_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qh::support {

namespace {

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is: "100%" stays "100%", while "a%20b"
    // becomes "a b".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

PageOrigin::PageOrigin(std::string page, std::string redirect_to)
    : default_page_(std::move(page)), redirect_(std::move(redirect_to)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the kernel picks a free one; getsockname() below finds out
  // which.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("page origin: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the socket listens and port_ is set.
  thread_ = std::thread([this] { serve(); });
}

// On Linux the shutdown wakes a blocked accept4() with an error, which ends serve(). The
// descriptor is closed only after the join, so its number cannot be reused while the thread still
// uses it.
PageOrigin::~PageOrigin() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string PageOrigin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The path is matched without its query, so it must start with "/" and contain no "?".
void PageOrigin::set_page(const std::string& path, const std::string& body) {
  std::lock_guard lock(mu_);
  pages_[path] = body;
}

std::vector<std::string> PageOrigin::paths() {
  std::lock_guard lock(mu_);
  return paths_;
}

// Compares the whole recorded path, query included.
bool PageOrigin::has_path(const std::string& path) {
  std::lock_guard lock(mu_);
  return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

std::vector<std::string> PageOrigin::reports() {
  std::vector<std::string> out;
  for (const auto& p : paths()) {
    if (p.rfind("/report?", 0) == 0) out.push_back(percent_decode(p.substr(8)));
  }
  return out;
}

void PageOrigin::serve() {
  while (!stop_) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A connection opened ahead and never used must not hold the server.
    timeval tv{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = req.find(' ');
    // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from 4 on are taken:
    // "/a?x=1".
    const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    if (path.empty()) {  // opened ahead, never asked
      ::close(c);
      continue;
    }
    std::string body = default_page_;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is sent, so a client that has its answer can count on the path
      // being listed.
      paths_.push_back(path);
      if (auto it = pages_.find(path.substr(0, path.find('?'))); it != pages_.end()) body = it->second;
    }
    std::string answer;
    if (path == "/redirect" && !redirect_.empty()) {
      answer = "HTTP/1.1 302 Found\r\nLocation: " + redirect_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      // Reports come from pages of other origins.
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace qh::support
