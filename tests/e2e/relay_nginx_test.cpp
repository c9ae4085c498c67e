// The relay client against nginx-rtmp: publishing over rtmp and over rtmps
// (nginx's stream module with TLS in front), and the graceful close.
#include "relay/relay_forwarder.hpp"
#include "relay/relay_test_util.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/flv.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <sstream>

using namespace qh;
using namespace qh::relay_test;

namespace {

// ffprobe's decode timestamps of one kind of packets ("v" or "a") of a file.
std::vector<double> probe_dts(const std::string& path, const std::string& kind) {
  std::string out;
  int rc = support::run_command(
      {"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=dts_time", "-of", "csv=p=0", path},
      &out, 60);
  std::vector<double> dts;
  // A failed ffprobe gives an empty list, the same as a file with no such packets; callers notice
  // it by comparing the size with the number of frames they sent.
  if (rc != 0) return dts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // std::stod throws on a line without a number, hence the check for blank ones; it ignores
    // whatever follows the number, so "1.033," reads as 1.033.
    if (!line.empty()) dts.push_back(std::stod(line));
  }
  return dts;
}

// Builds a client context that trusts the one CA file. verify_peer has to be set because OpenSSL
// clients otherwise finish the handshake with an unverified certificate. Checking the chain does
// not compare host names, so the "localhost" case below depends on the relay's own name check. An
// unreadable file throws here.
std::shared_ptr<asio::ssl::context> trusting(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(ca_file);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

TEST(RelayNginx, PublishesAndClosesGracefully) {
  support::NginxRtmp nginx({});
  asio::io_context ctx;
  support::LogCapture logs;
  auto relay = std::make_shared<RelayForwarder>(nginx.url(), "relaykey1");
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump() << nginx.error_log();
  // The server's statistics may lag behind a successful connect, so they are polled for up to 10 s
  // rather than read once.
  EXPECT_TRUE(support::run_until(
      ctx, [&] { return nginx.is_publishing("relaykey1"); }, 10.0))
      << nginx.stat();

  support::run(ctx, relay->disconnect());
  EXPECT_FALSE(relay->is_connected());
  // The log lines show what the relay believes it sent; the poll after them confirms the close
  // from the server's side.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Disconnected from " + nginx.url() + " (graceful)"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Sent FCUnpublish"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Sent deleteStream"));
  // nginx saw the publisher leave.
  EXPECT_TRUE(support::run_until(
      ctx, [&] { return !nginx.is_publishing("relaykey1"); }, 10.0))
      << nginx.stat();
}

TEST(RelayNginx, PublishesOverTlsAndRefusesAWrongHostName) {
  support::TestCa ca({"rtmp.quillhaven.test"});
  support::NginxRtmp nginx({.tls_cert = ca.server_cert(), .tls_key = ca.server_key()});
  asio::io_context ctx;
  support::LogCapture logs;
  // The first two relays share this context, so the host name is the difference between the one
  // accepted and the one refused.
  auto tls = trusting(ca.ca_cert());

  // The certificate names 127.0.0.1: the address verifies.
  auto relay = std::make_shared<RelayForwarder>(nginx.tls_url("127.0.0.1"), "tlskey1", 1,
                                                RelayForwarder::DisconnectCallback{}, RelayOptions{nullptr, tls});
  EXPECT_TRUE(relay->use_tls());
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump() << nginx.error_log();
  EXPECT_TRUE(
      logs.contains(spdlog::level::info, "Connecting to 127.0.0.1:" + std::to_string(nginx.rtmps_port()) + " (TLS)"));
  EXPECT_TRUE(support::run_until(
      ctx, [&] { return nginx.is_publishing("tlskey1"); }, 10.0))
      << nginx.stat();
  support::run(ctx, relay->disconnect());

  // "localhost" reaches the same server but is not a name of its certificate.
  auto wrong = std::make_shared<RelayForwarder>(nginx.tls_url("localhost"), "tlskey2", 1,
                                                RelayForwarder::DisconnectCallback{}, RelayOptions{nullptr, tls});
  EXPECT_FALSE(run_value(ctx, wrong->connect()));
  // The server was reached and the handshake failed, which does not count as an unreachable
  // network. A refused TCP connection does, as the test of nginx's loss shows.
  EXPECT_FALSE(wrong->network_unreachable());
  ASSERT_TRUE(wrong->last_connection_error());
  EXPECT_FALSE(nginx.is_publishing("tlskey2"));

  // A context that trusts another CA refuses the server too.
  support::TestCa other_ca({"rtmp.quillhaven.test"});
  // The address is the one the first relay connected to, and the other CA is made with the same
  // name, so the refusal comes from the signer alone.
  auto untrusted =
      std::make_shared<RelayForwarder>(nginx.tls_url("127.0.0.1"), "tlskey3", 1, RelayForwarder::DisconnectCallback{},
                                       RelayOptions{nullptr, trusting(other_ca.ca_cert())});
  EXPECT_FALSE(run_value(ctx, untrusted->connect()));
  EXPECT_FALSE(untrusted->network_unreachable());
}

TEST(RelayNginx, ReplayedFlvIsRecordedWholeByNginx) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::TempDir dir;
  const std::string flv = dir.file("source.flv");
  ASSERT_TRUE(support::make_flv_file(flv, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = 4}));
  auto tags = support::read_flv(flv);
  // 4 s at 30 fps is about 120 video tags before audio is added, so 100 or fewer means the source
  // was cut short.
  ASSERT_GT(tags.size(), 100u);

  support::NginxRtmp nginx({.record = true});
  asio::io_context ctx;
  support::LogCapture logs;
  auto relay = std::make_shared<RelayForwarder>(nginx.url(), "replay1");
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump();

  int video_frames = 0, audio_frames = 0;
  // The lambda captures nothing: its parameters are copied into the coroutine frame, which keeps
  // the relay and the tags alive across suspensions. The two counters are locals of the test,
  // passed by pointer so that the totals come back.
  support::run(ctx,
               [](std::shared_ptr<RelayForwarder> r, std::vector<support::FlvTag> tags, int* video,
                  int* audio) -> aio::Awaitable<void> {
                 // Tags go out as fast as the sends complete, not paced by their timestamps, so
                 // the relay gets 4 s of media in a burst.
                 for (const auto& t : tags) {
                   if (t.type == rtmp::MSG_DATA_AMF0) {
                     // As a publisher sends it: "@setDataFrame" ahead of "onMetaData".
                     Bytes meta;
                     rtmp::amf0::write_string(meta, "@setDataFrame");
                     meta.insert(meta.end(), t.body->begin(), t.body->end());
                     EXPECT_TRUE(co_await r->send_metadata(std::make_shared<const Bytes>(std::move(meta))));
                   } else if (t.type == rtmp::MSG_VIDEO) {
                     EXPECT_TRUE(co_await r->send_video(t.body, t.timestamp));
                     // Configuration tags are sent but not counted, because the totals are later
                     // compared with the packets ffprobe finds in the recording.
                     if (!rtmp::video_tag_info(*t.body).is_config) ++*video;
                   } else if (t.type == rtmp::MSG_AUDIO) {
                     EXPECT_TRUE(co_await r->send_audio(t.body, t.timestamp));
                     if (!rtmp::audio_tag_is_config(*t.body)) ++*audio;
                   }
                 }
               }(relay, tags, &video_frames, &audio_frames));
  // With no drops at the sender, a shortfall in the recording would have to arise after the frames
  // were accepted.
  EXPECT_EQ(relay->frames_dropped_congestion(), 0);
  EXPECT_EQ(relay->frames_dropped_keyframe_wait(), 0);
  // A graceful close drops what is still queued: let the queue empty first.
  RelayForwarderProbe probe(*relay);
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return probe.pending_bytes() == 0; }, 20.0));
  support::run(ctx, relay->disconnect());
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return !nginx.is_publishing("replay1"); }, 10.0));
  nginx.stop();  // closes the recording

  const std::string rec = nginx.recording("replay1");
  std::string streams;
  ASSERT_EQ(
      support::run_command(
          {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", rec}, &streams),
      0)
      << streams << nginx.error_log();
  // ffprobe prints fields in its own order, not the order requested, so the codec name comes
  // before the type.
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
  auto vdts = probe_dts(rec, "v");
  auto adts = probe_dts(rec, "a");
  EXPECT_EQ(static_cast<int>(vdts.size()), video_frames);
  EXPECT_EQ(static_cast<int>(adts.size()), audio_frames);
  // is_sorted accepts equal neighbours: timestamps may repeat but not go back.
  EXPECT_TRUE(std::is_sorted(vdts.begin(), vdts.end()));
  EXPECT_TRUE(std::is_sorted(adts.begin(), adts.end()));
  // back() on an empty vector is undefined, so the test has to stop here.
  ASSERT_FALSE(vdts.empty());
  // At 30 fps the last of 120 frames starts near 119/30 = 3.97 s, which leaves almost half a
  // second of margin.
  EXPECT_GT(vdts.back(), 3.5);  // the whole 4 s arrived
}

TEST(RelayNginx, LossOfNginxIsReportedOnceAndThePublishResumes) {
  support::NginxRtmp nginx({});
  asio::io_context ctx;
  support::LogCapture logs;
  std::vector<std::string> reports;
  // The callback holds a reference to reports, which is declared before the relay and so outlives
  // it.
  auto relay = std::make_shared<RelayForwarder>(
      nginx.url(), "comeback1", 1, RelayForwarder::PlainCallback([&](const std::string& r) { reports.push_back(r); }));
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump();
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return nginx.is_publishing("comeback1"); }, 10.0));
  support::run(ctx, [](std::shared_ptr<RelayForwarder> r) -> aio::Awaitable<void> {
    // Timestamps step by 33 ms up to 59 * 33 = 1947, with keyframes at 0 and 30.
    for (int i = 0; i < 60; ++i) {
      SharedBytes frame = i % 30 == 0 ? keyframe(20000) : interframe(4000);  // not inside co_await (g++ 12)
      co_await r->send_video(frame, i * 33);
      co_await r->send_audio(audio_frame(300), i * 33);
    }
  }(relay));
  RelayForwarderProbe probe(*relay);
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return probe.pending_bytes() == 0; }, 10.0));
  // The predicate stays false, so this just runs the loop for 0.3 s. An empty relay queue does not
  // mean nginx has read the bytes: a process killed with unread data in its socket resets the
  // connection, and the relay would then not see the plain EOF expected below.
  support::run_until(
      ctx, [] { return false; }, 0.3);  // nginx reads all of it

  nginx.kill();
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return !reports.empty(); }, 10.0));
  // Half a second more gives a second report time to show up; the comparison checks both the count
  // and the text.
  support::run_until(
      ctx, [] { return false; }, 0.5);
  EXPECT_EQ(reports, std::vector<std::string>{"EOF"});
  EXPECT_EQ(relay->last_connection_error(), "Connection closed by server (EOF)");

  // nginx comes back during the pause after the first, refused, attempt.
  auto result = start(ctx, relay->reconnect());
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return logs.contains_text("Reconnection attempt 1 to"); }, 10.0))
      << logs.dump();
  EXPECT_TRUE(relay->network_unreachable());
  // Started before attempt 1 had failed, nginx could accept it, and the "after 2 attempts" message
  // would not appear.
  nginx.start();
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return result->has_value(); }, 20.0));
  EXPECT_TRUE(**result) << logs.dump();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Reconnection successful after 2 attempts"));
  EXPECT_TRUE(support::run_until(
      ctx, [&] { return nginx.is_publishing("comeback1"); }, 10.0))
      << nginx.stat();
  // A keyframe, as decoding cannot begin at an interframe, and 5000 lies past the last timestamp
  // sent before the loss, 1947.
  EXPECT_TRUE(run_value(ctx, relay->send_video(keyframe(20000), 5000)));
  support::run(ctx, relay->disconnect());
  // The relay's own disconnect adds no report.
  EXPECT_EQ(reports.size(), 1u);
}
