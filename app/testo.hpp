#pragma once
// Small text helpers for command-line values, environment variables and input lines.
#include <string_view>

namespace zelk_worker {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valido(std::string_view testo);

// The text without Unicode white space at either end; expects valid UTF-8.
std::string_view taglia_spazi(std::string_view testo);

}  // namespace zelk_worker
