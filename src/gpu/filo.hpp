#pragma once
// A joinable thread with the program's 2 MiB stack.
#include <functional>
#include <memory>

#include <pthread.h>

namespace zelk::gpu::detail {

class Filo {
public:
    // Starts `corpo`; false when the thread could not be started.
    bool avvia(std::function<void()> corpo);
    ~Filo();
    Filo() = default;
    Filo(const Filo&) = delete;
    Filo& operator=(const Filo&) = delete;

private:
    pthread_t id_{};
    bool attivo_ = false;
};

}  // namespace zelk::gpu::detail
