#pragma once
// A software card of a given compute capability, the rest left as the card model's defaults.
#include <softcard/controllo.hpp>

namespace zelk_test {

inline softcard::SchedaVirtuale scheda(int major, int minor) {
    softcard::SchedaVirtuale s;
    s.major = major;
    s.minor = minor;
    return s;
}

}  // namespace zelk_test
