/*
 * Builds every benchmark input from fixed constants, so each run sees the same values. A 128-bit
 * xorshift generator plus a constant feeds the digest vectors and the random comparison cases,
 * which come after hand-picked edge cases. `carico` fixes a workload whose target is zero.
 * `trova_fixture` scans windows of 64 nonces from BASE, hashing each on the CPU, until a target
 * hit by exactly one nonce of the window can be built.
 */
#include "cards/dati_benchmark.hpp"

#include <algorithm>

#include "cards/gpu.hpp"

namespace zelk::gpu::benchmark {

namespace {

using poseidon2b::u128_da;

constexpr u128 INCREMENTO = u128_da(0x9e3779b97f4a7c15ULL, 0xf39cc0605cecc5c3ULL);
constexpr u128 SEME_VETTORI = u128_da(0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL);
constexpr u128 SEME_CASI = u128_da(0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL);
constexpr u128 CAMPO = u128_da(0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL);
constexpr std::size_t CASI_CASUALI = 100000;
constexpr std::size_t FINESTRE = 64;
constexpr std::size_t LARGHEZZA = 64;

// basso fills bytes 0 to 15 and alto bytes 16 to 31, lowest byte first, giving a 256-bit
// little-endian value.
Digest da_meta(u128 basso, u128 alto) {
    Digest d{};
    for (int i = 0; i < 16; ++i) {
        d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(basso >> (8 * i));
        d[static_cast<std::size_t>(16 + i)] = static_cast<std::uint8_t>(alto >> (8 * i));
    }
    return d;
}

// 2^b as a 256-bit value, and that plus one.
Digest potenza(unsigned b) {
    Digest d{};
    // b runs from 0 to 255; for b = 9, byte 1 becomes 0x02.
    d[b / 8] = static_cast<std::uint8_t>(1u << (b % 8));
    return d;
}

// d + 1; false when it overflows 256 bits.
bool piu_uno(Digest& d) {
    // A byte that wraps to 0 carries into the next; only an all-0xFF digest wraps entirely to zero
    // and returns false.
    for (auto& b : d) {
        if (++b != 0) return true;
    }
    return false;
}

}  // namespace

// The added constant means a zero state does not stay zero: from 0, the shifts leave 0 and the
// output is INCREMENTO.
u128 Generatore::prossimo() {
    stato ^= stato << 23;
    stato ^= stato >> 17;
    stato ^= stato << 26;
    stato += INCREMENTO;
    return stato;
}

std::vector<u128> vettori_digest() {
    // Five edge values first, then generator outputs until VETTORI (64) are reached.
    std::vector<u128> v = {0, 1, u128{~std::uint64_t{0}}, u128{1} << 127, ~u128{0}};
    Generatore g{SEME_VETTORI};
    while (v.size() < VETTORI) v.push_back(g.prossimo());
    return v;
}

CasiConfronto casi_confronto() {
    CasiConfronto c;
    // CASI = 5 fixed + 4 x 256 per-bit + 100000 random cases = 101029, so both reservations are
    // exact.
    c.casi.reserve(CASI * 64);
    c.attesi.reserve(CASI);
    const auto caso = [&c](const Digest& d, const Digest& t) {
        aggiungi_caso_confronto(c.casi, c.attesi, d, t);
    };
    Digest zero{};
    Digest massimo;
    massimo.fill(0xFF);
    caso(zero, zero);
    caso(zero, massimo);
    caso(massimo, massimo);
    caso(massimo, zero);
    // Digest 2^128 - 1 against target 2^128: the low half is larger, yet the whole value is
    // smaller.
    caso(da_meta(~u128{0}, 0), da_meta(0, 1));
    for (unsigned b = 0; b < 256; ++b) {
        const Digest p = potenza(b);
        Digest p1 = p;
        // The result can be ignored here, since 2^b + 1 never overflows for b below 256.
        piu_uno(p1);
        // Per bit: zero below 2^b, 2^b above zero, equal values, and 2^b one below 2^b + 1.
        caso(zero, p);
        caso(p, zero);
        caso(p, p);
        caso(p, p1);
    }
    Generatore g{SEME_CASI};
    for (std::size_t i = 0; i < CASI_CASUALI; ++i) {
        const u128 o1 = g.prossimo(), o2 = g.prossimo(), o3 = g.prossimo(), o4 = g.prossimo();
        caso(da_meta(o1, o2), da_meta(o3, o4));
    }
    return c;
}

Modello carico(Orologio::time_point ricevuto) {
    Modello m;
    m.altezza.reset();
    m.ricevuto = ricevuto;
    m.validita = std::chrono::seconds(3600);
    m.campi.fill(CAMPO);
    m.target = Digest{};
    m.id = "gpu-benchmark-v1";
    m.indice_nonce = 10;
    return m;
}

int confronta(const Digest& a, const Digest& b) {
    // Little-endian, so the scan starts from byte 31, the most significant.
    for (std::size_t i = 32; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Esito<Fixture, std::string> trova_fixture(const pow::Schema& schema, const Modello& carico) {
    struct Coppia {
        Digest digest;
        u128 nonce;
    };
    // Window w covers BASE + 64w up to BASE + 64w + 63; at most 64 windows are tried before giving
    // up.
    for (std::size_t w = 0; w < FINESTRE; ++w) {
        const u128 base = BASE + u128{LARGHEZZA} * w;
        std::vector<Coppia> coppie;
        coppie.reserve(LARGHEZZA);
        for (std::size_t j = 0; j < LARGHEZZA; ++j) {
            const u128 nonce = base + j;
            coppie.push_back({schema.digest(pow::campi_con_nonce(carico.campi, 10, nonce)), nonce});
        }
        // Ascending by digest; stable sorting keeps nonce order among equal digests.
        std::stable_sort(coppie.begin(), coppie.end(), [](const Coppia& x, const Coppia& y) {
            return confronta(x.digest, y.digest) < 0;
        });
        const Digest& da = coppie[0].digest;
        const Digest& db = coppie[1].digest;
        // A tie at the bottom leaves no target that only one of the two nonces is below.
        if (confronta(da, db) == 0) continue;
        // t = smallest digest + 1, so only the smallest digest is below t once db >= t holds; a
        // window whose smallest digest cannot grow by one is skipped.
        Digest t = da;
        if (!piu_uno(t)) continue;
        if (confronta(db, t) < 0) continue;
        // The card must ask for a single hit: with 64 nonces this needs the top 64 bits h of t to
        // satisfy h + 1 < 2^56.
        if (colpi_voluti(t, LARGHEZZA) != 1) continue;
        return Fixture{base, coppie[0].nonce, t};
    }
    return std::string("cannot build a deterministic block-target search fixture");
}

}  // namespace zelk::gpu::benchmark
