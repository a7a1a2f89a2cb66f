// The start-up banners.
#include <gtest/gtest.h>

#include <string>

#include "offline/banner.hpp"

namespace zelk_worker {
namespace {

// Labels are padded to 34 characters, the length of the longest one, so the colons line up. Values
// are printed as given, including 0 threads.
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

// The inner lines are padded with blanks so their right border sits under the corners of the
// dashed rows.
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
