// Any text through the hexadecimal decoder of template fields and targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "esadecimale.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    std::string_view testo(reinterpret_cast<const char*>(dati), n);
    const auto r = zelk::da_esadecimale(testo);
    if (testo.size() >= 2 && testo.substr(0, 2) == "0x") testo.remove_prefix(2);
    if (r) {
        // Written back it is the input without its prefix, in lower case.
        std::string minuscolo(testo);
        for (char& c : minuscolo) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
        if (zelk::esadecimale(*r) != minuscolo) std::abort();
    } else {
        const std::string_view e = r.errore();
        const bool dispari = e.rfind("odd-length hexadecimal input: ", 0) == 0 && testo.size() % 2 == 1;
        const bool cifra = e.rfind("not hexadecimal: ", 0) == 0 && testo.size() % 2 == 0;
        if (!dispari && !cifra) std::abort();
        if (!zelk::utf8::valido(e)) std::abort();
    }
    return 0;
}
