#pragma once
// Common vocabulary of the asynchronous runtime kit.
#include "aio/bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace qh {
namespace asio = boost::asio;
}  // namespace qh

// Coroutine rules that hold in any compiler: a lambda coroutine keeps a pointer
// to its lambda object, so never spawn a temporary lambda that captures (name it
// first, or pass its inputs as parameters); a reference parameter must outlive
// every suspension of the coroutine that takes it.
namespace qh::aio {
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
}  // namespace qh::aio
