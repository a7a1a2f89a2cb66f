#pragma once
// Unicode white space, and the case folding that the message code matches phrases with.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::rilascio::detail {

// Length in bytes of the white-space character that starts at `i`, or 0.
std::size_t spazio_in(std::string_view t, std::size_t i);

// `t` without Unicode white space at its start, its end, or both ends.
std::string_view togli_spazi_iniziali(std::string_view t);
std::string_view togli_spazi_finali(std::string_view t);
std::string_view togli_spazi(std::string_view t);

bool contiene_spazio(std::string_view t);

// Lower case for matching against ASCII phrases: every character whose lower case
// holds ASCII letters is mapped; other characters are kept as they are.
std::string minuscolo(std::string_view t);

}  // namespace zelk::rilascio::detail
