#pragma once
// How the card code writes numbers into its texts.
#include <string>
#include <vector>

#include "modello.hpp"

namespace zelk::gpu::testo {

// The value in decimal.
std::string decimale(u128 x);

// "[a, b, c]" in decimal; "[]" when empty.
std::string elenco(const std::vector<u128>& nonce);

// The shortest decimal form without an exponent that reads back as the same float:
// "0", "-1.5", "inf", "-inf", "NaN".
std::string numero_float(float x);

}  // namespace zelk::gpu::testo
