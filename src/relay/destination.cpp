/*
 * Splits a destination URL by plain text search and judges the result in a separate step.
 * parse_destination() takes any text and records what it found, including a port out of range or
 * user info left in authority. check_destination() then returns an error text, or nothing when the
 * parts can be used to connect.
 */
#include "relay/destination.hpp"

#include "infra/text.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>

namespace qh::relay {

namespace {

using text::trim;

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// An optionally signed base-10 integer, the whole text; nothing on overflow.
std::optional<int64_t> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a minus itself, so without this digit test "--5" would be read as a number.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The digits are parsed without their sign, so the lowest int64_t value counts as overflow and
  // gives nothing.
  return negative ? -value : value;
}

}  // namespace

Destination parse_destination(std::string_view url) {
  Destination d;
  std::string_view text = trim(url);
  int64_t default_port = 1935;
  if (starts_with_nocase(text, "rtmps://")) {
    text.remove_prefix(8);
    d.use_tls = true;
    default_port = 443;
  } else if (starts_with_nocase(text, "rtmp://")) {
    text.remove_prefix(7);
  }

  std::string_view host_part = text;
  std::string_view app;
  bool has_app_part = false;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    host_part = text.substr(0, slash);
    app = text.substr(slash + 1);
    has_app_part = true;
  }
  d.authority = std::string(host_part);
  d.port = default_port;

  if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
    d.host = std::string(host_part.substr(0, colon));
    std::string_view port_text = trim(host_part.substr(colon + 1));
    // "host:" keeps the default port without a note; "host:abc" keeps it too but records it in
    // invalid_port_default, and "host:70000" is stored for check_destination() to refuse.
    if (!port_text.empty()) {
      if (auto port = parse_int(port_text)) {
        d.port = *port;
      } else {
        d.invalid_port_default = default_port;
      }
    }
  } else {
    d.host = std::string(host_part);
  }

  if (has_app_part) {
    while (!app.empty() && app.front() == '/') app.remove_prefix(1);
    while (!app.empty() && app.back() == '/') app.remove_suffix(1);
    if (app.empty()) {
      d.no_application = true;
      d.app_name = "live";
    } else {
      // Only outer slashes were stripped, so "/a/b/" after the host gives "a/b".
      d.app_name = std::string(app);
    }
  }
  return d;
}

std::optional<std::string> check_destination(const Destination& dest) {
  // This must come before the host test: "user:pw@host" was split at its first colon, leaving the
  // host "user", which would pass below.
  if (dest.authority.find('@') != std::string::npos) {
    return "Invalid destination URL: user info (name:password@) is not supported; give the stream key separately";
  }
  if (dest.host.empty()) return "Invalid destination URL: no host name";
  auto host = boost::urls::parse_authority(dest.host);
  if (!host || host->has_userinfo() || host->has_port() ||
      (host->host_type() != boost::urls::host_type::name && host->host_type() != boost::urls::host_type::ipv4)) {
    return "Invalid destination URL: '" + dest.host + "' is not a host name or address";
  }
  if (dest.port < 1 || dest.port > 65535) {
    return "Invalid destination URL: port " + std::to_string(dest.port) + " is outside 1-65535";
  }
  return std::nullopt;
}

}  // namespace qh::relay
