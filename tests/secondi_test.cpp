// Durations in seconds: whole seconds toward zero, and the float form the program prints.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "secondi.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Secondi, InteriVersoZero) {
    EXPECT_EQ(zelk::secondi_interi(0ns), 0);
    EXPECT_EQ(zelk::secondi_interi(999'999'999ns), 0);
    EXPECT_EQ(zelk::secondi_interi(1s), 1);
    EXPECT_EQ(zelk::secondi_interi(1999ms), 1);
    EXPECT_EQ(zelk::secondi_interi(-1500ms), -1);
    EXPECT_EQ(zelk::secondi_interi(std::chrono::hours(24 * 365 * 100)), 3'153'600'000);
}

TEST(Secondi, InteriPiuIlRestoSuDieciAllaNona) {
    struct Caso {
        std::chrono::nanoseconds d;
        double atteso;
    };
    const std::vector<Caso> casi = {
        {0ns, 0.0},
        {1500ms, 1.5},
        {123'456'789ns, 0.123456789},
        {90061s + 5ns, 90061.0 + 5 / 1e9},
        {-2500ms, -2.5},
    };
    for (const auto& c : casi) EXPECT_EQ(zelk::in_secondi(c.d), c.atteso) << c.d.count();
    // The whole seconds are added exactly, so a long duration keeps its fraction's digits
    // where dividing all the nanoseconds at once would round them differently.
    const auto lungo = 1'234'567'891'234'567'891ns;
    EXPECT_EQ(zelk::in_secondi(lungo), 1'234'567'891.0 + 234'567'891 / 1e9);
}

}  // namespace
