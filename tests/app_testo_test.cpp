// UTF-8 validity and Unicode white-space trimming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banner.hpp"
#include "testo.hpp"

namespace zelk_worker {
namespace {

TEST(Utf8Valido, AcceptsWellFormedRejectsTheRest) {
    const std::vector<std::pair<std::string, bool>> casi = {
        {"", true},
        {"rig-7", true},
        {"caff\xc3\xa8", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xef\xbb\xbf" "0", true},
        {"\xff", false},
        {"\xc3", false},           // cut short
        {"\xc0\xaf", false},       // overlong
        {"\xe0\x80\xaf", false},   // overlong
        {"\xed\xa0\x80", false},   // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},
        {"ok\xe2\x82", false},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(utf8_valido(testo), atteso) << testo;
}

TEST(TagliaSpazi, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> casi = {
        {"", ""},
        {"   ", ""},
        {" pc1 ", "pc1"},
        {"\t\r\n\v\fx\n", "x"},
        {"a b", "a b"},
        {"\xc2\xa0x\xc2\xa0", "x"},            // U+00A0
        {"\xe3\x80\x80x\xe2\x80\xa8", "x"},    // U+3000, U+2028
        {"\xc2\x85x", "x"},                    // U+0085
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // U+200B is not white space
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},    // nor is U+FEFF
        {" \xc3\xa8 ", "\xc3\xa8"},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(taglia_spazi(testo), atteso) << testo;
}

TEST(Banner, CpuRowsArePaddedTo34) {
    const std::string b = banner_cpu(8, 0, 64);
    EXPECT_EQ(b,
              "\n"
              "  ZELK-GPU  -  Lunveth (ZELK) GPU miner\n"
              "  -------------------------------------\n"
              "  logical processors on this machine : 8\n"
              "  search threads                     : 0\n"
              "  shares in flight at once           : 64\n"
              "\n");
}

TEST(Banner, GpuFrameIs72Wide) {
    EXPECT_EQ(banner_gpu(),
              "\n"
              "  +--------------------------------------------------------------------+\n"
              "  | ZELK-GPU-WORKER                                                    |\n"
              "  | Lunveth, Poseidon2b nonce search                                   |\n"
              "  +--------------------------------------------------------------------+\n"
              "\n");
}

}  // namespace
}  // namespace zelk_worker
