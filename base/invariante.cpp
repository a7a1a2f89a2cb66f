/*
 * Writes the report to stderr and ends at once with status 101, without running exit handlers.
 */
#include "invariante.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelk {

void violazione(std::string_view cosa) {
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(cosa.size()), cosa.data());
    std::fflush(stderr);
    std::_Exit(STATO_INVARIANTE);
}

}  // namespace zelk
