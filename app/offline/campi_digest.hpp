#pragma once
// The digest calculator's input: sixteen hexadecimal field values, one per line.
#include <optional>
#include <string>
#include <string_view>

#include "esito.hpp"
#include "pow.hpp"

namespace zelk_worker {

// One field as a line gives it, already trimmed: every leading "0x" removed, then an
// optional "+" and hexadecimal digits whose value fits in 128 bits.
std::optional<zelk::u128> campo_esadecimale(std::string_view testo);

// Reads the sixteen fields line by line from the descriptor, to its end. On bad input gives
// the error line to print (with its newline).
zelk::Esito<zelk::pow::Campi, std::string> leggi_campi(int ingresso);

}  // namespace zelk_worker
