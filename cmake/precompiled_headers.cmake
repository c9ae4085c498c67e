# Precompiled headers. Nearly every source of the program reads Boost.Asio,
# nlohmann-json and spdlog/fmt through src/aio and src/controller/server.hpp, and
# every test reads GoogleTest as well: parsed anew in each translation unit, they
# are most of a clean build's compile time. They are parsed once per group here:
#
#   qh_aio            its headers serve every library folder, the controller family
#                     and the program (they share its Asio/spdlog definitions);
#   qh_test_support   the same headers plus GoogleTest, for every test binary;
#   qh_rtmp           the protocol library, built without the compiled Asio, parses
#                     its own smaller set.
#
# Only third-party and standard headers go in: editing a header of ours rebuilds
# no precompiled header. -DQH_PCH=OFF builds without them.
option(QH_PCH "Precompile the heavy third-party headers" ON)

set(QH_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <exception>
  <functional> <list> <map> <memory> <mutex> <optional> <regex> <set> <span> <stdexcept>
  <string> <string_view> <thread> <tuple> <unordered_map> <utility> <variant> <vector>)

# What src/aio's widely included headers (types, sync, timeout, stream, loop, log)
# and the JSON-speaking layers read.
set(QH_PCH_LIB_HEADERS ${QH_PCH_STD_HEADERS}
  <boost/system/error_code.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ssl/context.hpp>
  <boost/asio/ssl/stream.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h> <spdlog/spdlog.h> <spdlog/sinks/sink.h>)

set(QH_PCH_TEST_HEADERS ${QH_PCH_LIB_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

set(QH_PCH_RTMP_HEADERS ${QH_PCH_STD_HEADERS}
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <nlohmann/json.hpp> <fmt/format.h>)

if(QH_PCH)
  # ccache reuses objects built against a precompiled header only when the header
  # carries no build time and the sloppiness below is set (see the launcher).
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# qh_pch(<target> HEADERS <list>): <target> precompiles <list>.
# qh_pch(<target> REUSE <donor>): <target> uses <donor>'s precompiled header
# (both must be compiled with the same options and definitions as far as the
# headers are concerned).
function(qh_pch target)
  if(NOT QH_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "REUSE" "HEADERS" ${ARGN})
  if(ARG_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE})
  else()
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  endif()
endfunction()
