#pragma once
// Common vocabulary of the asynchronous runtime kit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace qh {
namespace asio = boost::asio;

using Bytes = std::vector<uint8_t>;
// One frame fanned out to several consumers is shared, never copied.
using SharedBytes = std::shared_ptr<const Bytes>;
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
