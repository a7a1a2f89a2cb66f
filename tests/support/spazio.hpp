#pragma once
// A cap on the address space, for tests of threads that cannot get their stack. The
// sanitizers' runtimes reserve address space of their own, so under them a cap means nothing.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "filo.hpp"

namespace zelk_test {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZELK_TEST_SPAZIO 1

// Address space in use now, from /proc.
inline rlim_t spazio_usato() {
    std::ifstream f("/proc/self/status");
    std::string riga;
    while (std::getline(f, riga)) {
        if (riga.rfind("VmSize:", 0) == 0) return std::stoull(riga.substr(7)) * 1024;
    }
    return 0;
}

// Lets the process map only `margine` bytes more than it has now; false when it cannot.
inline bool limita_spazio(rlim_t margine) {
    const rlim_t limite = spazio_usato() + margine;
    const rlimit r{limite, limite};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

// For a death test: runs `avvia` where no further thread can get its stack; `avvia` must end
// the process itself.
template <class F>
[[noreturn]] void senza_spazio_per_un_filo(F avvia) {
    if (!limita_spazio(zelk::PILA_FILO / 2)) std::_Exit(2);
    avvia();
    std::_Exit(4);
}
#endif

}  // namespace zelk_test
