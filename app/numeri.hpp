#pragma once
// Unsigned decimal numbers as the command line writes them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk_worker {

// An optional single "+", then one or more digits 0-9 and nothing else, fitting in 64 bits.
std::optional<std::uint64_t> decimale_u64(std::string_view testo);

}  // namespace zelk_worker
