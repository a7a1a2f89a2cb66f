// Only in the test build zelk-gpu-softcard: before the program's main, the software cards are
// set up from the environment, so that the whole program runs on them.
//   ZELK_SOFTCARD            compute capabilities of the cards, e.g. "7.5,8.6" (one 8.6 card
//                            when unset; "" for none)
//   ZELK_SOFTCARD_CONTEGGIO  CUDA error with which counting the cards fails, e.g. "35"
//   ZELK_SOFTCARD_GUASTI     faults "call:n:error" separated by commas, armed when the first
//                            search batch begins (after the self-tests), e.g.
//                            "cudaMalloc:5:2,cudaMalloc:6:2": the 5th and 6th allocation from
//                            then on fail
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <softcard/controllo.hpp>

extern "C" int __real_main(int argc, char** argv);
extern "C" int __real_p2b_cerca_buf_dev(std::int32_t scheda, const std::uint8_t* messaggio,
                                        std::uint8_t* risposta);

namespace {

std::vector<std::string> pezzi(std::string_view t, char sep) {
    std::vector<std::string> v;
    if (t.empty()) return v;
    for (;;) {
        const auto i = t.find(sep);
        v.emplace_back(t.substr(0, i));
        if (i == std::string_view::npos) return v;
        t.remove_prefix(i + 1);
    }
}

[[noreturn]] void sbagliato(const char* variabile, const std::string& valore) {
    std::fprintf(stderr, "zelk-gpu-softcard: cannot read %s=%s\n", variabile, valore.c_str());
    std::exit(125);
}

int intero(const char* variabile, const std::string& t) {
    char* fine = nullptr;
    const long v = std::strtol(t.c_str(), &fine, 10);
    if (t.empty() || *fine != '\0' || v < 0 || v > 100000) sbagliato(variabile, t);
    return static_cast<int>(v);
}

softcard::Chiamata chiamata(const std::string& nome) {
    static constexpr std::pair<std::string_view, softcard::Chiamata> NOMI[] = {
        {"cudaSetDevice", softcard::Chiamata::cudaSetDevice},
        {"cudaGetDeviceProperties", softcard::Chiamata::cudaGetDeviceProperties},
        {"cudaMalloc", softcard::Chiamata::cudaMalloc},
        {"cudaMemcpy", softcard::Chiamata::cudaMemcpy},
        {"cudaMemcpyToSymbol", softcard::Chiamata::cudaMemcpyToSymbol},
        {"cudaDeviceSynchronize", softcard::Chiamata::cudaDeviceSynchronize},
        {"cudaEventElapsedTime", softcard::Chiamata::cudaEventElapsedTime},
        {"lancio", softcard::Chiamata::lancio},
    };
    for (const auto& [n, c] : NOMI) {
        if (n == nome) return c;
    }
    sbagliato("ZELK_SOFTCARD_GUASTI", nome);
}

void configura() {
    const char* schede = std::getenv("ZELK_SOFTCARD");
    std::vector<softcard::SchedaVirtuale> virtuali;
    for (const std::string& cc : pezzi(schede ? schede : "8.6", ',')) {
        const auto parti = pezzi(cc, '.');
        if (parti.size() != 2) sbagliato("ZELK_SOFTCARD", cc);
        softcard::SchedaVirtuale s;
        s.major = intero("ZELK_SOFTCARD", parti[0]);
        s.minor = intero("ZELK_SOFTCARD", parti[1]);
        s.name = "softcard " + cc;
        virtuali.push_back(s);
    }
    softcard::configura_schede(virtuali);
    if (const char* e = std::getenv("ZELK_SOFTCARD_CONTEGGIO")) {
        softcard::imposta_errore_conteggio(
            static_cast<cudaError_t>(intero("ZELK_SOFTCARD_CONTEGGIO", e)));
    }
}

struct Guasto {
    softcard::Chiamata chiamata;
    unsigned n;
    cudaError_t errore;
};

// Read at start-up so that a bad value stops the program before anything runs.
std::vector<Guasto> guasti() {
    std::vector<Guasto> v;
    if (const char* g = std::getenv("ZELK_SOFTCARD_GUASTI")) {
        for (const std::string& guasto : pezzi(g, ',')) {
            const auto parti = pezzi(guasto, ':');
            if (parti.size() != 3) sbagliato("ZELK_SOFTCARD_GUASTI", guasto);
            v.push_back({chiamata(parti[0]),
                         static_cast<unsigned>(intero("ZELK_SOFTCARD_GUASTI", parti[1])),
                         static_cast<cudaError_t>(intero("ZELK_SOFTCARD_GUASTI", parti[2]))});
        }
    }
    return v;
}

std::vector<Guasto> da_armare;
std::once_flag armati;

}  // namespace

// The linker sends the start-up code's call of main here (--wrap=main): every static object
// of the program and of the software card is built by now.
extern "C" int __wrap_main(int argc, char** argv) {
    configura();
    da_armare = guasti();
    return __real_main(argc, argv);
}

// And its calls of the search batch here (--wrap=p2b_cerca_buf_dev), to arm the faults once.
extern "C" int __wrap_p2b_cerca_buf_dev(std::int32_t scheda, const std::uint8_t* messaggio,
                                        std::uint8_t* risposta) {
    std::call_once(armati, [] {
        for (const Guasto& g : da_armare) softcard::guasta(g.chiamata, g.n, g.errore);
    });
    return __real_p2b_cerca_buf_dev(scheda, messaggio, risposta);
}
