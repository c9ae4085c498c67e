// Destination URLs and their checks.
#include "relay/destination.hpp"

#include <gtest/gtest.h>

using namespace qh::relay;

// Runs tables of URLs through parse_destination and, for the refusals, on into check_destination.
// Parsing does not reject: odd input still yields a Destination with defaults filled in or with an
// unusable host or port. The check then returns nullopt for a usable destination or a text naming
// the reason, so a caller needs both steps, in that order.
TEST(Destination, UrlTable) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int64_t port;
    std::string app;
    // Holds the default that was used when the port text is no readable number, 1935 or 443 by
    // scheme. An empty or blank port takes the default silently and leaves this unset.
    std::optional<int64_t> invalid_port_default;
    bool no_app;
  };
  const Case cases[] = {
      {"rtmps://live.example.com/app", true, "live.example.com", 443, "app", {}, false},
      {"RTMPS://Live.Example.com/app", true, "Live.Example.com", 443, "app", {}, false},
      {"rtmp://h/app", false, "h", 1935, "app", {}, false},
      {"RtMp://h:1940/app", false, "h", 1940, "app", {}, false},
      {"h/app", false, "h", 1935, "app", {}, false},
      {"rtmp://h:1940", false, "h", 1940, "live", {}, false},
      {"rtmp://h:1940/", false, "h", 1940, "live", {}, true},
      {"rtmp://h/a/b/c/", false, "h", 1935, "a/b/c", {}, false},
      {"rtmp://h//app//", false, "h", 1935, "app", {}, false},
      {"rtmp://h/app?token=x", false, "h", 1935, "app?token=x", {}, false},
      {"rtmp://h:/app", false, "h", 1935, "app", {}, false},
      {"rtmp://h: /app", false, "h", 1935, "app", {}, false},
      {"rtmp://h:abc/app", false, "h", 1935, "app", 1935, false},
      {"rtmps://h:abc/app", true, "h", 443, "app", 443, false},
      {"rtmp://h:+1940/app", false, "h", 1940, "app", {}, false},
      {"rtmp://h:99999999999999999999/app", false, "h", 1935, "app", 1935, false},
      {"rtmp://h:70000/app", false, "h", 70000, "app", {}, false},
      {"rtmp://h:-1/app", false, "h", -1, "app", {}, false},
      {"http://h/x", false, "http", 1935, "h/x", {}, false},
      {"  rtmp://h/app \n", false, "h", 1935, "app", {}, false},
  };
  for (const auto& c : cases) {
    Destination d = parse_destination(c.url);
    EXPECT_EQ(d.use_tls, c.tls) << c.url;
    EXPECT_EQ(d.host, c.host) << c.url;
    EXPECT_EQ(d.port, c.port) << c.url;
    EXPECT_EQ(d.app_name, c.app) << c.url;
    EXPECT_EQ(d.invalid_port_default, c.invalid_port_default) << c.url;
    EXPECT_EQ(d.no_application, c.no_app) << c.url;
  }
}

TEST(Destination, CheckRefusesWhatCannotBeConnected) {
  EXPECT_EQ(check_destination(parse_destination("rtmp://localhost:1935/live")), std::nullopt);
  EXPECT_EQ(check_destination(parse_destination("rtmps://127.0.0.1/live")), std::nullopt);
  EXPECT_EQ(check_destination(parse_destination("rtmp://h:65535/live")), std::nullopt);
  EXPECT_EQ(check_destination(parse_destination("rtmp://h:1/live")), std::nullopt);
  // These sit just outside the accepted ends 1 and 65535 tested above, plus two values further
  // out.
  for (const char* bad : {"rtmp://h:0/live", "rtmp://h:65536/live", "rtmp://h:-1/live", "rtmp://h:70000/live"}) {
    auto why = check_destination(parse_destination(bad));
    ASSERT_TRUE(why) << bad;
    EXPECT_NE(why->find("outside 1-65535"), std::string::npos) << *why;
  }
  for (const char* bad : {"rtmp:///live", "rtmp://:1935/live", "", "rtmp://my host/live", "rtmp://[::1]/live"}) {
    EXPECT_TRUE(check_destination(parse_destination(bad))) << bad;
  }
  // User info would be read as the host: the key must never go there.
  auto why = check_destination(parse_destination("rtmp://user:secret@h/live"));
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("user info"), std::string::npos);
  // The reason may name the problem but must not quote the URL, which holds the password.
  EXPECT_EQ(why->find("secret"), std::string::npos);
}
