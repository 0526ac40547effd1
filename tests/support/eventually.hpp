// Polls a condition from the test thread until it holds or a wide time limit passes, so a loaded machine
// cannot make a test flaky.
#pragma once

#include <chrono>
#include <thread>

namespace tovrin_test {

template <class F> bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

} // namespace tovrin_test
