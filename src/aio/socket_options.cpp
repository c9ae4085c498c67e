/*
 * Applies TCP options through error codes and return values, so a refused option does not throw;
 * _set_tcp_nodelay combines the three setters for one stream and drops the final results.
 */
#include "aio/socket_options.hpp"

#include "aio/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qh::aio {

bool set_tcp_nodelay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  return !ec;
}

bool set_keepalive(boost::asio::ip::tcp::socket& socket, int idle_s, int interval_s) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return false;
  int fd = socket.native_handle();
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0;
  // The call stands before "&& ok", so the interval is set even when the idle time was refused.
  // With 20 and 5, a silent connection is probed after 20 s, then every 5 s.
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 && ok;
  return ok;
}

bool set_buffer_sizes(boost::asio::ip::tcp::socket& socket, int send_bytes, int recv_bytes) {
  boost::system::error_code ec;
  bool ok = true;
  if (send_bytes > 0) {
    socket.set_option(boost::asio::socket_base::send_buffer_size(send_bytes), ec);
    ok = ok && !ec;
  }
  if (recv_bytes > 0) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(recv_bytes), ec);
    // This set_option overwrote ec, so ok carries the earlier result: send refused but receive
    // accepted still returns false.
    ok = ok && !ec;
  }
  return ok;
}

void _set_tcp_nodelay(Stream* writer) {
  if (!writer) return;
  auto& sock = writer->socket();
  if (!sock.is_open()) return;
  // First group: a failure abandons the rest of the group.
  if (set_tcp_nodelay(sock)) set_buffer_sizes(sock, 1048576, 262144);
  // Second group: keep-alive with its timing.
  set_keepalive(sock, 20, 5);
}

}  // namespace qh::aio
