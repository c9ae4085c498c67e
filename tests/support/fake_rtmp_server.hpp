#pragma once
// A scripted RTMP destination on loopback for relay client tests: it does the
// server side of the handshake, reads the client's chunk stream, records every
// message, and answers connect / createStream / publish the way the script says.
// Tests can make it stop reading, send raw bytes or commands, close or reset the
// connection. It runs on the test's event loop, beside the relay.
//
//   support::FakeRtmpServer server(ctx.get_executor());
//   auto relay = std::make_shared<RelayForwarder>(server.url(), "key");
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qh::support {

class FakeRtmpServer {
 public:
  // Answer to connect or createStream.
  enum class Reply { result, error, none, other_command, close };
  // Answer to publish.
  enum class PublishReply {
    start,            // onStatus NetStream.Publish.Start
    error_level,      // onStatus with level "error"
    bad_name,         // onStatus naming NetStream.Publish.BadName
    error_txn0,       // _error with transaction 0
    fcpublish_error,  // a late _error to FCPublish (transaction 3), then onStatus start
    none,             // nothing; the connection stays open
    close,            // close the connection without a word
  };

  struct Script {
    bool handshake = true;  // false: accept and never answer
    // Window Acknowledgement Size, Set Peer Bandwidth and Set Chunk Size 4096
    // before the answer to connect (then the server writes 4096-byte chunks).
    bool control_before_connect_reply = false;
    Reply connect_reply = Reply::result;
    bool answer_release_stream = false;  // "_result" to releaseStream (transaction 2)
    Reply create_stream_reply = Reply::result;
    double allocated_stream_id = 1;
    PublishReply publish_reply = PublishReply::start;
    // Stop reading once publish has been answered (a destination whose TCP
    // window fills up).
    bool stop_reading_after_publish = false;
    // Description carried by the refusals (servers often name the stream there).
    std::string refusal_text = "refused by the test";
    // After publish, only count the bytes that arrive (a sink for benchmarks).
    bool discard_after_publish = false;
    // After publish, audio and video messages go to this hook (with the
    // connection number) instead of being recorded: a sink for benchmarks that
    // match the frames they receive.
    std::function<void(int connection, uint8_t type, std::span<const uint8_t> body)> on_media;
    // SO_RCVBUF of accepted sockets; 0 leaves the system default.
    int receive_buffer = 0;
    // Port to listen on; 0 picks a free one.
    uint16_t port = 0;
  };

  struct Message {
    int connection = 0;  // 1 for the first accepted connection
    uint8_t type = 0;
    uint32_t chunk_stream = 0;
    uint32_t stream_id = 0;
    uint32_t timestamp = 0;
    Bytes body;
    std::string command;  // name of an AMF0 command, else empty
  };

  explicit FakeRtmpServer(const aio::Executor& ex);
  FakeRtmpServer(const aio::Executor& ex, Script script);
  ~FakeRtmpServer();
  FakeRtmpServer(const FakeRtmpServer&) = delete;
  FakeRtmpServer& operator=(const FakeRtmpServer&) = delete;

  uint16_t port() const;
  std::string url(const std::string& app = "live") const;
  // Applies to the answers given from now on.
  Script& script();

  // ---- what happened ----
  int connections() const;  // accepted so far
  int open_connections() const;
  const std::vector<Message>& messages() const;
  std::vector<std::string> commands(int connection = 0) const;  // 0: all connections
  std::vector<Message> media(int connection = 0) const;         // audio, video and data messages
  bool published(int connection) const;
  int64_t bytes_received() const;
  const Bytes& c0c1(int connection) const;
  const Bytes& c2(int connection) const;
  const Bytes& s1(int connection) const;

  // ---- control of the newest connection ----
  void pause_reading();
  void resume_reading();
  bool reading_paused() const;
  void send_raw(Bytes bytes);
  void send_command(const Bytes& amf_body, uint32_t stream_id = 0);
  void close_connection();  // orderly close
  void reset_connection();  // abortive close (RST)

  // Stops listening and drops every connection.
  void stop();

 private:
  struct Impl;
  // Shared with the server's tasks, which may outlive this handle by a loop turn.
  std::shared_ptr<Impl> impl_;
};

}  // namespace qh::support
