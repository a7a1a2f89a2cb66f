/*
 * The program's name and version, fixed at compile time.
 */
#pragma once
namespace zelk_worker {
inline constexpr const char* NOME_PROGRAMMA = "zelk-gpu";
inline constexpr const char* VERSIONE = "1.4.0";
}  // namespace zelk_worker
