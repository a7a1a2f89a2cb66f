#pragma once
// The few UTF-8 operations the HTTP reader needs: validation, lossy decoding, Unicode
// white space, character counts and the quoted form used in error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::rpc::detail {

bool utf8_valido(std::string_view byte);

// Every invalid sequence (each maximal invalid part) becomes U+FFFD.
std::string con_sostituzione(std::string_view byte);

bool spazio_unicode(char32_t c);

// Trims Unicode white space at both ends; `testo` must be valid UTF-8.
std::string_view taglia(std::string_view testo);

// The first `n` characters (Unicode scalar values) of a valid UTF-8 text.
std::string_view primi_caratteri(std::string_view testo, std::size_t n);

// Between double quotes, with \\ \" \t \r \n \0 escaped, control and other non-printable
// characters and combining marks as \u{hex}; `testo` must be valid UTF-8.
std::string citato(std::string_view testo);

// Decodes the character at `i` of a valid UTF-8 text and moves `i` past it.
char32_t prossimo(std::string_view testo, std::size_t& i);

}  // namespace zelk::rpc::detail
