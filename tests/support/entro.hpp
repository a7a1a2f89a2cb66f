#pragma once
// Waiting for something another thread brings about: by polling, for tests that have no
// event to wait on, or on a condition variable the other thread signals.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// Whether `condizione()` holds within `limite`, checked whenever `cv` is signalled. The
// signalling thread changes what `condizione` looks at under `m`, and `condizione` runs with
// `m` released because it usually takes `m` itself; so a signal can fall between a check
// and the wait, and the check is repeated at least every 10 ms as well.
inline bool entro_avvisati(std::mutex& m, std::condition_variable& cv,
                           const std::function<bool()>& condizione,
                           std::chrono::milliseconds limite) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    std::unique_lock<std::mutex> g(m);
    for (;;) {
        g.unlock();
        const bool ok = condizione();
        g.lock();
        if (ok) return true;
        const auto ora = std::chrono::steady_clock::now();
        if (ora >= fine) return false;
        cv.wait_for(g, std::min<std::chrono::steady_clock::duration>(
                           fine - ora, std::chrono::milliseconds(10)));
    }
}

}  // namespace zelk_test
