#include "proxy_core/async/run_blocking.hpp"

namespace proxy_core::async {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() {
    pool_.stop();
    pool_.join();
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: joining at exit would wait for a transfer that may run for its whole time limit.
    // Sized for several accounts' HTTP transfers waiting on the network at once, beside file and
    // credential-store work.
    static BlockingPool* const pool = new BlockingPool(16);
    return *pool;
}

}  // namespace proxy_core::async
