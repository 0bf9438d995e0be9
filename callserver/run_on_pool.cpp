/*
 * Runs the job in one hop and returns in a second: a post to the pool calls it, then a dispatch
 * carries its result to the waiting coroutine's executor.
 */
#include "callserver/run_on_pool.h"

#include <exception>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmorin::callserver {

asio::awaitable<Error> RunOnPool(asio::thread_pool& pool, std::function<Error()> work) {
  auto initiate = [&pool](auto handler, std::function<Error()> job) {
    asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
      Error result;
      // An exception let out here would skip the handler, and the awaiting coroutine would never
      // resume.
      try {
        result = job();
      } catch (const std::exception& e) {
        result = Error::Text(e.what());
      }
      // Fetched first, since the dispatch below moves the handler away.
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
      initiate, asio::use_awaitable, std::move(work));
}

}  // namespace velmorin::callserver
