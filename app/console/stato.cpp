#include "console/stato.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "invariante.hpp"
#include "utf8.hpp"

namespace zelk_worker::stato {

std::atomic<std::size_t> LUNGHEZZA{0};

namespace {

// Holds a stdio stream's own lock for a scope.
class BloccoFlusso {
public:
    explicit BloccoFlusso(std::FILE* f) : f_(f) { ::flockfile(f_); }
    ~BloccoFlusso() { ::funlockfile(f_); }
    BloccoFlusso(const BloccoFlusso&) = delete;
    BloccoFlusso& operator=(const BloccoFlusso&) = delete;

private:
    std::FILE* f_;
};

// Writes and flushes under the stream's lock; false when either failed.
bool scrivi(std::FILE* f, std::string_view byte) {
    BloccoFlusso blocco(f);
    const bool scritto = std::fwrite(byte.data(), 1, byte.size(), f) == byte.size();
    const bool svuotato = std::fflush(f) == 0;
    ::clearerr(f);
    return scritto && svuotato;
}

void stampa(std::FILE* f, std::string_view testo, std::string_view cosa) {
    // Lines carry texts from the pools: no byte of theirs may drive the terminal. The
    // newline stays for the program's own summary, which spans several lines.
    std::string linea = zelk::utf8::visibile(testo, true);
    linea.push_back('\n');
    bool riuscita;
    {
        std::lock_guard<std::mutex> guardia(penna());
        if (attiva()) togli();
        riuscita = scrivi(f, linea);
    }
    // The mining loop cannot go on blind: it ends the process. On a share sender the line is
    // lost and the sender goes on: the share it reports is already sent and counted, and a
    // sender that ended would leave every later share undelivered while mining went on.
    if (!riuscita && ::gettid() == ::getpid()) zelk::violazione(cosa);
}

}  // namespace

std::mutex& penna() {
    static std::mutex m;
    return m;
}

bool attiva() {
    static const bool acceso =
        std::getenv("ZELK_RIGA_DI_STATO") != nullptr || ::isatty(STDOUT_FILENO) == 1;
    return acceso;
}

void riga(std::string_view testo) {
    stampa(stdout, testo, "cannot write a line to standard output");
}

void riga_err(std::string_view testo) {
    stampa(stderr, testo, "cannot write a line to standard error");
}

void togli() {
    const std::size_t vecchia = LUNGHEZZA.exchange(0);
    if (vecchia == 0) return;
    std::string cancella(vecchia + 2, ' ');
    cancella.front() = '\r';
    cancella.back() = '\r';
    scrivi(stdout, cancella);  // a failed erase is not worth stopping for
}

void aggiorna(std::string_view testo) {
    if (!attiva()) return;
    const detail::Mostrato mostrato = detail::da_mostrare(testo);
    std::lock_guard<std::mutex> guardia(penna());
    const std::size_t vecchia = LUNGHEZZA.exchange(mostrato.caratteri);
    std::string byte;
    byte.reserve(1 + mostrato.testo.size() + vecchia);
    byte.push_back('\r');
    byte.append(mostrato.testo);
    if (vecchia > mostrato.caratteri) byte.append(vecchia - mostrato.caratteri, ' ');
    scrivi(stdout, byte);  // a failed redraw is not worth stopping for
}

namespace detail {

Mostrato da_mostrare(std::string_view testo) {
    Mostrato m{{}, 0};
    for (std::size_t i = 0; i < testo.size() && m.caratteri < MASSIMO;) {
        // One U+FFFD for every bad byte.
        const auto [c, n] = zelk::utf8::prossimo(testo, i, zelk::utf8::Sostituzione::ogni_byte);
        i += n;
        if (zelk::utf8::controllo(c)) continue;
        zelk::utf8::aggiungi(m.testo, c);
        ++m.caratteri;
    }
    return m;
}

}  // namespace detail
}  // namespace zelk_worker::stato
