#pragma once
// A cap on the address space, for tests of threads that cannot get their stack. The
// sanitizers' runtimes reserve address space of their own, so under them a cap means nothing.
#include <sys/resource.h>

#include <fstream>
#include <string>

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
#endif

}  // namespace zelk_test
