#pragma once
namespace zelk_worker {
inline constexpr const char* VERSIONE = "1.4.0";
}
