// fuzz-sorgenti: net/rpc/esadecimale.cpp base/utf8.cpp
// Any text through the hexadecimal decoder of template fields and targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    std::string_view testo(reinterpret_cast<const char*>(dati), n);
    const auto r = zelk::rpc::da_esadecimale(testo);
    if (testo.size() >= 2 && testo.substr(0, 2) == "0x") testo.remove_prefix(2);
    if (r) {
        // Written back in lower case it is the input without its prefix, in lower case.
        if (r->size() * 2 != testo.size()) std::abort();
        static constexpr char C[] = "0123456789abcdef";
        for (std::size_t i = 0; i < r->size(); ++i) {
            for (int k = 0; k < 2; ++k) {
                char c = testo[2 * i + static_cast<std::size_t>(k)];
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                if (c != C[k == 0 ? (*r)[i] >> 4 : (*r)[i] & 15]) std::abort();
            }
        }
    } else {
        const std::string_view e = r.errore();
        const bool dispari = e.rfind("odd-length hexadecimal input: ", 0) == 0 && testo.size() % 2 == 1;
        const bool cifra = e.rfind("not hexadecimal: ", 0) == 0 && testo.size() % 2 == 0;
        if (!dispari && !cifra) std::abort();
        if (!zelk::utf8::valido(e)) std::abort();
    }
    return 0;
}
