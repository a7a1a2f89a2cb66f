#pragma once
// Software cards for tests: a card of a given capability, and the check of the launches it saw.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <softcard/controllo.hpp>
#include <softcard/cuda.hpp>

namespace zelk_test {

inline softcard::SchedaVirtuale scheda(int major, int minor) {
    softcard::SchedaVirtuale s;
    s.major = major;
    s.minor = minor;
    return s;
}

// A launch as the software card recorded it.
struct LancioAtteso {
    const void* kernel;
    unsigned griglia, blocco;
    std::size_t condivisa;
};

// The recorded launches are exactly these, in order, and the card accepted every one.
inline void controlla_lanci(const std::vector<LancioAtteso>& attesi) {
    const std::vector<softcard::Lancio> l = softcard::lanci();
    ASSERT_EQ(l.size(), attesi.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE("launch " + std::to_string(i));
        EXPECT_EQ(l[i].kernel, attesi[i].kernel);
        EXPECT_EQ(l[i].griglia.x, attesi[i].griglia);
        EXPECT_EQ(l[i].blocco.x, attesi[i].blocco);
        EXPECT_EQ(l[i].shared_dinamica, attesi[i].condivisa);
        EXPECT_EQ(l[i].errore, cudaSuccess);
    }
}

}  // namespace zelk_test
