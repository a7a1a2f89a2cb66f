#pragma once
// ASCII case: protocol names and fixed phrases are matched without regard to the case of
// A-Z, while every other byte (UTF-8 included) must match exactly.
#include <string>
#include <string_view>

namespace zelk {

// `c` in lower case when it is one of A-Z; any other byte as it is.
constexpr char minuscola_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `t` with every A-Z lowered.
std::string minuscolo_ascii(std::string_view t);

// True when `a` and `b` differ at most in the case of A-Z.
bool uguali_ascii_senza_maiuscole(std::string_view a, std::string_view b);

}  // namespace zelk
