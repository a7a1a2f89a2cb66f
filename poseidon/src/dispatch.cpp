// The one place that looks at the processor for the permutation.
#include <poseidon2b/varianti.hpp>

#include <cpuid.h>

#include <cstdint>

namespace poseidon2b::varianti {

namespace {

// XCR0: which register states the OS saves on a context switch.
std::uint64_t xcr0() {
    std::uint32_t basso32 = 0, alto32 = 0;
    // Setting ECX to 0 selects XCR0, which comes back split across EDX (high half) and EAX (low
    // half).
    __asm__ volatile("xgetbv" : "=a"(basso32), "=d"(alto32) : "c"(0));
    return (static_cast<std::uint64_t>(alto32) << 32) | basso32;
}

Capacita rileva() {
    Capacita c{};
    unsigned a = 0, b = 0, cx = 0, d = 0;
    // Without leaf 1 every flag stays false, so scegli falls back to portatile.
    if (!__get_cpuid(1, &a, &b, &cx, &d)) return c;
    c.pclmul = (cx & bit_PCLMUL) != 0;
    // Bit 27 of ECX in leaf 1 is OSXSAVE, meaning the OS has enabled XGETBV.
    const bool osxsave = (cx & (1u << 27)) != 0;
    // SSE, AVX, opmask, upper halves of zmm0-15, zmm16-31.
    constexpr std::uint64_t ZMM = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    // The && runs xgetbv only when OSXSAVE is set, because the instruction is not usable
    // otherwise. All five XCR0 bits must be on.
    c.stato_zmm = osxsave && (xcr0() & ZMM) == ZMM;
    // A processor without leaf 7 keeps pclmul and stato_zmm but can never pick avx512.
    if (__get_cpuid_max(0, nullptr) < 7) return c;
    __cpuid_count(7, 0, a, b, cx, d);
    // In leaf 7 subleaf 0, EBX bit 16 is AVX512F, EBX bit 30 is AVX512BW and ECX bit 10 is
    // VPCLMULQDQ.
    c.avx512f = (b & (1u << 16)) != 0;
    c.avx512bw = (b & (1u << 30)) != 0;
    c.vpclmulqdq = (cx & (1u << 10)) != 0;
    return c;
}

}  // namespace

std::string_view nome(Variante v) {
    switch (v) {
        case Variante::avx512: return "avx512";
        case Variante::clmul: return "clmul";
        case Variante::portatile: return "portatile";
    }
    return "?";
}

const Capacita& capacita() {
    static const Capacita c = rileva();
    return c;
}

Variante scegli(const Capacita& c) {
    // A processor with AVX-512 whose OS does not save the zmm state drops to clmul here.
    if (c.pclmul && c.avx512f && c.avx512bw && c.vpclmulqdq && c.stato_zmm) return Variante::avx512;
    if (c.pclmul) return Variante::clmul;
    return Variante::portatile;
}

bool disponibile(Variante v) {
    switch (v) {
        // avx512 is available only when it is the choice. clmul needs just pclmul, so it also
        // stays runnable on an avx512 machine, where the two can be compared.
        case Variante::avx512: return scegli(capacita()) == Variante::avx512;
        case Variante::clmul: return capacita().pclmul;
        case Variante::portatile: return true;
    }
    return false;
}

Variante scelta() {
    static const Variante v = scegli(capacita());
    return v;
}

permutazione::FunzionePermuta permuta1(Variante v) {
    switch (v) {
        case Variante::avx512:
        case Variante::clmul: return &permutazione::permuta_clmul;
        case Variante::portatile: return &permutazione::permuta_portatile;
    }
    return &permutazione::permuta_portatile;
}

permutazione::FunzionePermuta8 permuta8(Variante v) {
    switch (v) {
        case Variante::avx512: return &permutazione::permuta8_avx512;
        case Variante::clmul: return &permutazione::permuta8_clmul;
        case Variante::portatile: return &permutazione::permuta8_portatile;
    }
    return &permutazione::permuta8_portatile;
}

}  // namespace poseidon2b::varianti
