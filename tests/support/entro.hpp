#pragma once
// Polls for something another thread brings about, for tests that have no event to wait on.
#include <chrono>
#include <thread>

namespace zelk_test {

// Whether `condizione()` holds within `limite`, checked every 200 µs.
template <class F>
bool entro(F condizione, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (!condizione()) {
        if (std::chrono::steady_clock::now() > fine) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace zelk_test
