#pragma once
// A fixed number of builds at once, so that the tool does not start more than the machine runs.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace p2b_costo {

// Runs lavoro(0) .. lavoro(quanti - 1), each once, on at most `limite` threads (0 counts as
// 1), and returns when all are done. Results kept by index come out in the same order
// whatever the limit.
void in_parallelo(std::size_t quanti, std::uint64_t limite, const std::function<void(std::size_t)>& lavoro);

}  // namespace p2b_costo
