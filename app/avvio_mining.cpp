#include "avvio_mining.hpp"

#include <cstdio>

namespace zelk_worker {

int avvio_mining(const Argomenti&, const Preparazione&, const zelk::pow::Schema&) {
    std::fputs("  mining is not built yet\n", stderr);
    return 2;
}

}  // namespace zelk_worker
