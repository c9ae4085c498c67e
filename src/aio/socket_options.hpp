#pragma once
// Socket options shared by the ingest server and the relay client.
#include <boost/asio/ip/tcp.hpp>

namespace qh::aio {

class Stream;

// Disables Nagle's algorithm; returns false (never throws) when it fails.
bool set_tcp_nodelay(boost::asio::ip::tcp::socket& socket);
// SO_KEEPALIVE with TCP_KEEPIDLE 20 s and TCP_KEEPINTVL 5 s.
bool set_keepalive(boost::asio::ip::tcp::socket& socket, int idle_s = 20, int interval_s = 5);
// SO_SNDBUF / SO_RCVBUF; 0 leaves a size as it is.
bool set_buffer_sizes(boost::asio::ip::tcp::socket& socket, int send_bytes, int recv_bytes);

// Tunes an accepted or outbound RTMP socket: TCP_NODELAY, 1 MiB send and 256 KiB
// receive buffers, then keep-alive (20 s idle, 5 s interval). Failures are
// ignored; a null stream or a closed socket is left alone.
void _set_tcp_nodelay(Stream* writer);

}  // namespace qh::aio
