#pragma once
// The start-up banner printed before the self-test and mining start-up.
#include <cstdint>
#include <string>

namespace zelk_worker {

// Title, underline and three rows: processors, search threads, shares in flight.
std::string banner_cpu(std::uint64_t processori, std::uint64_t fili, std::uint64_t in_volo);

// A framed two-line title; no rows.
std::string banner_gpu();

}  // namespace zelk_worker
