#pragma once
// Threads with the program's 2 MiB stack: joinable ones for a pass, detached long-lived ones.
#include <cstddef>
#include <functional>
#include <string_view>

#include <pthread.h>

namespace zelk {

inline constexpr std::size_t PILA_FILO = 2 * 1024 * 1024;

// A thread joined when this object goes.
class Filo {
public:
    Filo() = default;
    Filo(const Filo&) = delete;
    Filo& operator=(const Filo&) = delete;
    ~Filo();

    // Starts `corpo`; false when the thread could not be started.
    bool avvia(std::function<void()> corpo);

private:
    pthread_t id_{};
    bool attivo_ = false;
};

// Starts corpo(argomento) on a thread that nothing joins. A thread that cannot be started
// ends the process like a violated invariant, with "<cosa>: " and the system's error.
void avvia_staccato(void* (*corpo)(void*), void* argomento, std::string_view cosa);

}  // namespace zelk
