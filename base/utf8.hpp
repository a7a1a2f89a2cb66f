#pragma once
// UTF-8 as every part of the program reads and writes it: validation, decoding with U+FFFD
// for bad bytes, encoding, Unicode white space and the quoted form used in error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::utf8 {

// Well-formed: no overlong forms, surrogates, stray continuation bytes or values past U+10FFFF.
bool valido(std::string_view byte);

// How many bytes of an invalid sequence one U+FFFD stands for. Texts shown in error messages
// use the maximal invalid part; the status line replaces byte by byte.
enum class Sostituzione { parte_massima, ogni_byte };

struct Carattere {
    char32_t punto;
    std::size_t lunghezza;  // in bytes, at least 1
};

// The character that starts at byte `i < testo.size()`; an invalid sequence is U+FFFD.
Carattere prossimo(std::string_view testo, std::size_t i,
                   Sostituzione modo = Sostituzione::parte_massima);

// Every maximal invalid part becomes U+FFFD.
std::string con_sostituzione(std::string_view byte);

// Appends the encoding of the scalar value `c`.
void aggiungi(std::string& s, char32_t c);

// The Unicode White_Space property.
bool spazio(char32_t c);

// Without white space at the start, the end or both; invalid bytes are never white space.
std::string_view taglia_inizio(std::string_view testo);
std::string_view taglia_fine(std::string_view testo);
std::string_view taglia(std::string_view testo);

// The first `n` characters; an invalid part counts as the one U+FFFD it would become.
std::string_view primi_caratteri(std::string_view testo, std::size_t n);

// Between double quotes, with \\ \" \t \r \n \0 escaped, control and other non-printable
// characters and combining marks as \u{hex}; `testo` must be valid UTF-8.
std::string citato(std::string_view testo);

// A control character: C0 (U+0000 to U+001F), DEL or C1 (U+007F to U+009F).
bool controllo(char32_t c);

// Whether the text holds a control character; invalid bytes are not looked at.
bool contiene_controlli(std::string_view testo);

// Text from outside made safe for a terminal: every invalid part becomes U+FFFD and every
// character that is not printable (controls, line and paragraph separators, format
// characters such as direction overrides, private use) an escape, \t \r \n \0 or \u{hex};
// everything else, backslashes included, stays as it is. With `a_capo` a newline is kept,
// for a program's own text of several lines.
std::string visibile(std::string_view testo, bool a_capo = false);

}  // namespace zelk::utf8
