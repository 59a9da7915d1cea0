#include "kvo_testing/test_runtime.hpp"

namespace kvo_testing {

TestRuntime::TestRuntime(unsigned threads) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() { stop(); }

void TestRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace kvo_testing
