#include "callserver/thread_names.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>

#include <asio/post.hpp>

namespace velmorin::callserver {

void NameCurrentThread(const std::string& name) {
  // The system keeps 15 bytes and refuses a longer name outright.
  (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void NamePoolThreads(asio::thread_pool& pool, unsigned threads, const std::string& prefix) {
  // Shared with the tasks, which may still be leaving the latch when this
  // call has returned.
  struct Naming {
    explicit Naming(unsigned threads) : all_named(static_cast<std::ptrdiff_t>(threads) + 1) {}
    std::latch all_named;
    std::atomic<unsigned> next{0};
  };
  auto naming = std::make_shared<Naming>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(pool, [naming, prefix] {
      NameCurrentThread(prefix + std::to_string(naming->next.fetch_add(1)));
      // Held until every thread has one of these tasks.
      naming->all_named.arrive_and_wait();
    });
  }
  naming->all_named.arrive_and_wait();
}

}  // namespace velmorin::callserver
