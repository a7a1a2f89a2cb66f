#pragma once
// The developer fee: its payout address, its window, and its percentage as the help text,
// the start-up header and the fee-route messages show it.
#include <cstdint>
#include <string_view>

namespace zelk_worker {

inline constexpr const char* PERCENTUALE_COMMISSIONE = "5";

// The built-in developer-fee payout address.
inline constexpr std::string_view INDIRIZZO_COMMISSIONE =
    "o1qvx7k2mlt9s4h0c3rdz8ew5uyj6pfna2g7tkq0vx9c8r4mzd3lwe6hsu5t";

// The fee window: this many seconds at the end of every cycle.
inline constexpr std::int64_t FINESTRA_COMMISSIONE = 30;
inline constexpr std::int64_t CICLO_COMMISSIONE = 600;

}  // namespace zelk_worker
