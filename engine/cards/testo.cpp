#include "cards/testo.hpp"

#include <charconv>
#include <cmath>

namespace zelk::gpu::testo {

std::string decimale(u128 x) {
    std::string t;
    do {
        t.insert(t.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
        x /= 10;
    } while (x != 0);
    return t;
}

std::string elenco(const std::vector<u128>& nonce) {
    std::string t = "[";
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        if (i > 0) t += ", ";
        t += decimale(nonce[i]);
    }
    return t + "]";
}

std::string numero_float(float x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // The largest float written out in fixed notation has 39 digits before the point and the
    // smallest subnormal about 150 after it.
    char buf[256];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace zelk::gpu::testo
