#pragma once
// The developer fee as the help text, the start-up header and the fee-route messages show it.
namespace zelk_worker {
inline constexpr const char* PERCENTUALE_COMMISSIONE = "5";
}  // namespace zelk_worker
