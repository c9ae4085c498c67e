/*
 * Plays the server side of an RTMP publish on a loopback port and keeps what clients send for the
 * test to inspect. The accept loop gives each connection a Session and a serve task, which does
 * the handshake, decodes chunks into messages and passes them to on_message to be recorded and
 * answered as the Script says. Sessions stay in the list after they close, so their numbers,
 * counted from 1, remain valid. Tasks and public methods share Impl without a lock and belong on
 * the executor's thread. Pausing is one switch for all connections.
 */
#include "support/fake_rtmp_server.hpp"

#include "aio/cancel.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_reader.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"

#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <stdexcept>

namespace qh::support {

namespace {

using namespace rtmp;
using Json = amf0::Json;

// Builds an unframed AMF0 body: name, transaction id, then the arguments in order. reply() adds
// the chunk framing.
Bytes command(const std::string& name, double txn, const std::vector<Json>& args) {
  Bytes out;
  amf0::write_string(out, name);
  amf0::write_number(out, txn);
  for (const auto& a : args) {
    if (a.is_null()) {
      amf0::write_null(out);
    } else {
      amf0::write_value(out, a);
    }
  }
  return out;
}

Json status(const std::string& level, const std::string& code, const std::string& description) {
  Json info = Json::object();
  info["level"] = level;
  info["code"] = code;
  info["description"] = description;
  return info;
}

}  // namespace

namespace {
struct Session {
  int index = 0;
  std::shared_ptr<aio::Stream> stream;
  ChunkReader decoder{ChunkReader::Limits{}, ChunkReader::UnseenType3::zero_header};
  aio::Task task;
  Bytes c0c1, c2, s1;
  // Set once publish is accepted, and also when the script leaves publish unanswered. From then on
  // the discard and on_media settings apply.
  bool published = false;
  bool open = true;
  // RTMP starts at 128 bytes per chunk. This may change only together with a Set Chunk Size sent
  // to the client, or the client would split replies in the wrong places.
  uint32_t out_chunk_size = 128;
};
}  // namespace

struct FakeRtmpServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const aio::Executor& e) : ex(e) {}

  aio::Executor ex;
  // Read afresh at each step, so changes made through script() affect connections that are already
  // running.
  Script script;
  std::unique_ptr<aio::Listener> listener;
  uint16_t port = 0;
  aio::Task accept_task;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<Message> messages;
  int accepted = 0;
  int64_t bytes_received = 0;
  bool paused = false;
  // Set while reading is allowed. It changes together with paused, which serve tests before
  // waiting on it.
  aio::Event resume;

  // The newest connection, even if it has closed; null before the first one.
  std::shared_ptr<Session> current() const { return sessions.empty() ? nullptr : sessions.back(); }

  void reply(Session& s, uint32_t csid, uint32_t stream_id, const Bytes& body) {
    s.stream->write(frame_message(static_cast<uint8_t>(csid), 0, MSG_COMMAND_AMF0, stream_id, body, s.out_chunk_size));
  }

  void control(Session& s, uint8_t type, Bytes body) { s.stream->write(control_message(type, body)); }

  // Only result and error use the transaction id. other_command sends an unrelated command and no
  // real answer, so the client has to skip it and go on waiting; none leaves it waiting in
  // silence.
  void answer(Session& s, Reply how, double txn, const std::vector<Json>& result) {
    switch (how) {
      case Reply::result:
        reply(s, 3, 0, command("_result", txn, result));
        break;
      case Reply::error:
        reply(s, 3, 0,
              command("_error", txn, {nullptr, status("error", "NetConnection.Call.Failed", script.refusal_text)}));
        break;
      case Reply::other_command:
        reply(s, 3, 0, command("onBWDone", 0, {nullptr}));
        break;
      case Reply::close:
        s.stream->close();
        break;
      case Reply::none:
        break;
    }
  }

  void on_message(Session& s, Message msg) {
    if (msg.type == MSG_SET_CHUNK_SIZE && msg.body.size() >= 4) {
      // Must take effect before the next message is decoded. Once a client announces 4096, a
      // 1000-byte message arrives as one chunk instead of eight of 128. The floor of 1 keeps an
      // announced 0 from giving chunks that carry nothing.
      s.decoder.set_chunk_size(std::max<uint32_t>(1, announced_chunk_size(msg.body)));
    }
    // Copied out because msg is moved into the list on the next line; the branches below read it
    // back through messages.back().
    const std::string name = msg.command;
    messages.push_back(std::move(msg));
    const Script& sc = script;
    if (name == "connect") {
      if (sc.control_before_connect_reply) {
        Bytes v;
        be::put_u32(v, 2500000);
        control(s, MSG_WINDOW_ACK_SIZE, v);
        Bytes bw = v;
        bw.push_back(2);
        control(s, MSG_SET_PEER_BW, bw);
        Bytes cs;
        be::put_u32(cs, 4096);
        control(s, MSG_SET_CHUNK_SIZE, cs);
        // Switched only after the announcement has been written, so the connect reply is the first
        // message framed at the new size.
        s.out_chunk_size = 4096;
      }
      answer(s, sc.connect_reply, 1,
             {Json{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}},
              status("status", "NetConnection.Connect.Success", "Connection succeeded.")});
    } else if (name == "releaseStream") {
      // The fixed ids follow the usual publish order: connect 1, releaseStream 2, FCPublish 3,
      // createStream 4.
      if (sc.answer_release_stream) reply(s, 3, 0, command("_result", 2, {nullptr}));
    } else if (name == "createStream") {
      // The client's own transaction id (4 in the usual publish sequence).
      const auto header = parse_command(messages.back().body);
      answer(s, sc.create_stream_reply, header ? header->txn : 4, {nullptr, sc.allocated_stream_id});
    } else if (name == "publish") {
      // onStatus goes back on the message stream the client published on. Replies are not
      // recorded, so the last message is still the publish itself.
      const uint32_t sid = messages.back().stream_id;
      switch (sc.publish_reply) {
        case PublishReply::fcpublish_error:
          // Late answer to FCPublish, then the publish verdict.
          reply(s, 3, 0, command("_error", 3, {nullptr, status("error", "NetStream.Publish.Failed", "FCPublish")}));
          [[fallthrough]];
        case PublishReply::start:
          reply(s, 5, sid,
                command("onStatus", 0, {nullptr, status("status", "NetStream.Publish.Start", "publishing")}));
          s.published = true;
          break;
        case PublishReply::error_level:
          reply(s, 5, sid,
                command("onStatus", 0, {nullptr, status("error", "NetStream.Publish.Failed", sc.refusal_text)}));
          break;
        // The level says "status" although the code is a refusal, which catches a client that
        // looks at the level alone.
        case PublishReply::bad_name:
          reply(s, 5, sid,
                command("onStatus", 0, {nullptr, status("status", "NetStream.Publish.BadName", sc.refusal_text)}));
          break;
        // A refusal sent as _error with transaction 0 on stream 0, in place of an onStatus on the
        // publish stream.
        case PublishReply::error_txn0:
          reply(s, 3, 0, command("_error", 0, {nullptr, status("error", "NetStream.Publish.Denied", sc.refusal_text)}));
          break;
        case PublishReply::none:
          s.published = true;
          break;
        case PublishReply::close:
          s.stream->close();
          break;
      }
      // Applies whatever the publish reply was. Messages already in the decoder are still handled;
      // the pause holds back the next read.
      if (sc.stop_reading_after_publish) {
        paused = true;
        resume.clear();
      }
    }
  }

  static aio::Awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
    try {
      if (!self->script.handshake) {
        // Accept and never answer: read and discard until the client leaves.
        while (!(co_await s->stream->read_some()).empty()) {
        }
        s->open = false;
        s->stream->close();
        co_return;
      }
      s->c0c1 = co_await s->stream->read_exactly(1 + RTMP_HANDSHAKE_SIZE);
      s->s1.assign(RTMP_HANDSHAKE_SIZE, 0);
      // A fixed pattern, cut to a byte (index 8 gives 248, index 9 gives 23), so a test can
      // compare the client's C2 with s1(). The first 8 bytes are the time and zero fields, of
      // which bytes 0 and 3 are set below.
      for (size_t i = 8; i < s->s1.size(); ++i) s->s1[i] = static_cast<uint8_t>(i * 31);
      s->s1[0] = 0x12;
      s->s1[3] = 0x34;
      Bytes out;
      out.reserve(1 + 2 * RTMP_HANDSHAKE_SIZE);
      out.push_back(3);
      out.insert(out.end(), s->s1.begin(), s->s1.end());
      // S2 echoes C1, so the version byte C0 at the front of c0c1 is left out.
      out.insert(out.end(), s->c0c1.begin() + 1, s->c0c1.end());
      s->stream->write(out);
      // Stored without being checked; the test can compare it with s1().
      s->c2 = co_await s->stream->read_exactly(RTMP_HANDSHAKE_SIZE);
      // The pause is tested before each read, and again after waking in case it was set anew. A
      // read already under way when the pause begins still delivers its data. While paused, unread
      // bytes fill the socket buffers until the client's sends stall.
      for (;;) {
        while (self->paused) co_await self->resume.wait();
        Bytes data = co_await s->stream->read_some();
        if (data.empty()) break;
        // Counts what follows the handshake, including bytes discarded below.
        self->bytes_received += static_cast<int64_t>(data.size());
        // Skipped bytes do not reach the decoder, so later commands go unrecorded too. Turning the
        // setting off in mid-connection would leave the decoder out of step with the stream.
        if (s->published && self->script.discard_after_publish) continue;
        s->decoder.feed(data);
        while (auto m = s->decoder.next_message()) {
          if (s->published && self->script.on_media && (m->type == MSG_AUDIO || m->type == MSG_VIDEO)) {
            // Media handed to the callback is not recorded, so media() and messages() leave it
            // out.
            self->script.on_media(s->index, m->type, *m->body);
            continue;
          }
          Message msg;
          msg.connection = s->index;
          msg.type = m->type;
          msg.chunk_stream = m->cs_id;
          msg.stream_id = m->msg_stream_id;
          msg.timestamp = m->timestamp;
          msg.body = *m->body;
          if (m->type == MSG_COMMAND_AMF0) msg.command = peek_amf0_command(msg.body).value_or("");
          self->on_message(*s, std::move(msg));
        }
      }
    } catch (const aio::Cancelled&) {
      // The stream is not closed here; stop() aborts it after cancelling the task.
      s->open = false;
      throw;
    } catch (const std::exception&) {
    }
    // Reached after an orderly end and after errors alike, such as a reset, a handshake cut short
    // or data the decoder rejects.
    s->open = false;
    s->stream->close();
  }

  static aio::Awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      std::shared_ptr<aio::Stream> stream;
      try {
        stream = co_await self->listener->accept();
      } catch (const aio::StreamError&) {
        co_return;  // the listener was closed
      }
      if (self->script.receive_buffer > 0) {
        boost::system::error_code ec;
        stream->socket().set_option(asio::socket_base::receive_buffer_size(self->script.receive_buffer), ec);
      }
      auto s = std::make_shared<Session>();
      // Starts at 1 because commands() and media() take 0 for all connections. It equals the
      // position in sessions plus one, which session_at relies on.
      s->index = ++self->accepted;
      s->stream = stream;
      self->sessions.push_back(s);
      s->task = aio::Task::spawn(self->ex, "fake-rtmp-session", serve(self, s));
    }
  }
};

FakeRtmpServer::FakeRtmpServer(const aio::Executor& ex) : FakeRtmpServer(ex, Script{}) {}

FakeRtmpServer::FakeRtmpServer(const aio::Executor& ex, Script script) : impl_(std::make_shared<Impl>(ex)) {
  impl_->script = std::move(script);
  // Reading starts out allowed, in step with paused being false.
  impl_->resume.set();
  impl_->listener = std::make_unique<aio::Listener>(ex, "127.0.0.1", impl_->script.port);
  if (impl_->script.receive_buffer > 0) {
    boost::system::error_code ec;
    // Set before the accept task starts, because TCP settles its window scaling while connecting.
    // A small buffer makes a client's sends back up soon after reading pauses.
    impl_->listener->acceptor().set_option(asio::socket_base::receive_buffer_size(impl_->script.receive_buffer), ec);
  }
  impl_->port = impl_->listener->port();
  impl_->accept_task = aio::Task::spawn(ex, "fake-rtmp-accept", Impl::accept_loop(impl_));
}

FakeRtmpServer::~FakeRtmpServer() { stop(); }

// Does not wait: the cancelled tasks unwind when the executor next runs them, and their own shares
// keep Impl alive until then. The destructor calls this again after an explicit stop.
void FakeRtmpServer::stop() {
  if (impl_->listener) impl_->listener->close();
  impl_->accept_task.cancel();
  for (auto& s : impl_->sessions) {
    s->task.cancel();
    s->stream->abort();
  }
}

uint16_t FakeRtmpServer::port() const { return impl_->port; }
std::string FakeRtmpServer::url(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(impl_->port) + "/" + app;
}
FakeRtmpServer::Script& FakeRtmpServer::script() { return impl_->script; }
int FakeRtmpServer::connections() const { return impl_->accepted; }
// Counts flags that the serve tasks clear, so a connection just closed or stopped still counts
// until its task has run.
int FakeRtmpServer::open_connections() const {
  return static_cast<int>(
      std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](auto& s) { return s->open; }));
}
// A reference to the live list: an element taken from it may be invalid once another message
// arrives.
const std::vector<FakeRtmpServer::Message>& FakeRtmpServer::messages() const { return impl_->messages; }
int64_t FakeRtmpServer::bytes_received() const { return impl_->bytes_received; }
bool FakeRtmpServer::reading_paused() const { return impl_->paused; }

std::vector<std::string> FakeRtmpServer::commands(int connection) const {
  std::vector<std::string> out;
  for (const auto& m : impl_->messages) {
    if (!m.command.empty() && (connection == 0 || m.connection == connection)) out.push_back(m.command);
  }
  return out;
}

std::vector<FakeRtmpServer::Message> FakeRtmpServer::media(int connection) const {
  std::vector<Message> out;
  for (const auto& m : impl_->messages) {
    if ((m.type == rtmp::MSG_AUDIO || m.type == rtmp::MSG_VIDEO || m.type == rtmp::MSG_DATA_AMF0) &&
        (connection == 0 || m.connection == connection)) {
      out.push_back(m);
    }
  }
  return out;
}

namespace {
template <class S>
S& session_at(const std::vector<std::shared_ptr<S>>& sessions, int connection) {
  // Numbers start at 1, so 0 throws here although commands() and media() accept it.
  if (connection < 1 || connection > static_cast<int>(sessions.size())) {
    throw std::out_of_range("no connection " + std::to_string(connection));
  }
  return *sessions[connection - 1];
}
}  // namespace

bool FakeRtmpServer::published(int connection) const { return session_at(impl_->sessions, connection).published; }
const Bytes& FakeRtmpServer::c0c1(int connection) const { return session_at(impl_->sessions, connection).c0c1; }
const Bytes& FakeRtmpServer::c2(int connection) const { return session_at(impl_->sessions, connection).c2; }
const Bytes& FakeRtmpServer::s1(int connection) const { return session_at(impl_->sessions, connection).s1; }

void FakeRtmpServer::pause_reading() {
  impl_->paused = true;
  impl_->resume.clear();
}

void FakeRtmpServer::resume_reading() {
  // The flag has to be false when the waiting task wakes, or its loop would go back to waiting.
  impl_->paused = false;
  impl_->resume.set();
}

// Written without any framing, so a test can send broken or partial chunks. Does nothing before
// the first connection.
void FakeRtmpServer::send_raw(Bytes bytes) {
  if (auto s = impl_->current()) s->stream->write(bytes);
}

void FakeRtmpServer::send_command(const Bytes& amf_body, uint32_t stream_id) {
  if (auto s = impl_->current()) impl_->reply(*s, 3, stream_id, amf_body);
}

void FakeRtmpServer::close_connection() {
  if (auto s = impl_->current()) s->stream->close();
}

void FakeRtmpServer::reset_connection() {
  if (auto s = impl_->current()) {
    // Linger 0 then close: the peer sees a reset, not an orderly end.
    boost::system::error_code ec;
    s->stream->socket().set_option(asio::socket_base::linger(true, 0), ec);
    s->stream->socket().close(ec);
  }
}

}  // namespace qh::support
