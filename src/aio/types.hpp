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

// g++ 12 miscompiles a co_await inside an if-condition whose branch co_awaits
// again (`if (co_await a()) co_await b();` spins forever). Await into a local
// first: `bool x = co_await a(); if (x) co_await b();`.
// g++ 12 also destroys twice an aggregate temporary built with braces inside a
// co_await expression (`co_await f(Options{.name = n})` double-frees the string).
// Build such arguments as named locals first: `Options o{...}; co_await f(o);`.
// The same goes for a conditional expression inside co_await (`co_await f(c ? a() : b())`)
// and for a statement that both co_awaits and passes a temporary coroutine object
// (`spawn(co_await this_coro::executor, "x", body())`): take the awaited value into
// a local in a statement of its own.
namespace qh::aio {
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
}  // namespace qh::aio
