# Precompiled headers for the tests. Every test reads GoogleTest, and nearly every
# one reads Boost.Asio, nlohmann-json and spdlog/fmt through src/aio: parsed anew in
# each test's translation unit, they were most of its compile time. qh_test_support
# precompiles them once and every test binary reuses that header.
#
# Only the tests use one, and only where ccache is out of the way (not installed, or
# CCACHE_DISABLE set when the build folder is configured, as in CI). A precompiled
# header is named on the command line by an absolute path of the build folder,
# which CCACHE_BASEDIR does not rewrite, and it records the paths it was built
# from: a source compiled against one is reused from ccache within its own build
# folder only, never by another work tree, where the tests' objects are otherwise
# shared. So with ccache at work the tests read their headers as the libraries do,
# and ccache spares the work. -DQH_PCH=ON or OFF chooses either way.
#
# Only third-party and standard headers go in: editing a header of ours rebuilds no
# precompiled header.
if(CCACHE_PROGRAM AND NOT DEFINED ENV{CCACHE_DISABLE})
  set(_qh_pch_default OFF)
else()
  set(_qh_pch_default ON)
endif()
option(QH_PCH "Precompile the third-party headers the tests read" ${_qh_pch_default})

set(QH_PCH_TEST_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <exception>
  <functional> <list> <map> <memory> <mutex> <optional> <regex> <set> <span> <stdexcept>
  <string> <string_view> <thread> <tuple> <unordered_map> <utility> <variant> <vector>
  <boost/system/error_code.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ssl/context.hpp>
  <boost/asio/ssl/stream.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h> <spdlog/spdlog.h> <spdlog/sinks/sink.h>
  <gtest/gtest.h> <gmock/gmock.h>)

# qh_pch(<target> HEADERS <list>): <target> precompiles <list>.
# qh_pch(<target> REUSE <donor>): <target> uses <donor>'s precompiled header
# (both are compiled with the same options and definitions, as far as the headers
# are concerned).
function(qh_pch target)
  if(NOT QH_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "REUSE" "HEADERS" ${ARGN})
  if(ARG_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE})
  else()
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
    # Without a build time in the header, ccache can cache the sources compiled
    # against it (with the sloppiness the launcher sets).
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
