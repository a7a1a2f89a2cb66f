#pragma once
#include <string_view>

namespace zelk_worker {
inline constexpr std::string_view NOME_PROGRAMMA = "zelk-gpu";
// The project's version, as CMake's project() gives it.
extern const std::string_view VERSIONE;
}  // namespace zelk_worker
