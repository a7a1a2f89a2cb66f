/*
 * Serializes console output through one mutex: full lines go to stdout or stderr, and a redrawable
 * status line goes to stdout. LUNGHEZZA holds how many characters the status line shows, so
 * erasing and redrawing know how many spaces to write. The status line is drawn only when stdout
 * is a terminal or ZELK_RIGA_DI_STATO is set. A failed line write ends the calling thread, or the
 * process on the main thread.
 */
#include "stato.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "invariante.hpp"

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

// A broken console ends only the thread that met it; the main thread takes the process along.
[[noreturn]] void ferma_il_filo(std::string_view cosa) {
    // gettid equal to getpid identifies the main thread, whose failure is handed to
    // zelk::violazione instead of ending just the thread.
    if (::gettid() == ::getpid()) zelk::violazione(cosa);
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(cosa.size()), cosa.data());
    std::fflush(stderr);
    // Unwinds the thread's stack, so the locks and references it holds are given back.
    ::pthread_exit(nullptr);
}

void stampa(std::FILE* f, std::string_view testo, std::string_view cosa) {
    std::string linea;
    linea.reserve(testo.size() + 1);
    linea.append(testo);
    linea.push_back('\n');
    bool riuscita;
    {
        std::lock_guard<std::mutex> guardia(penna());
        // Erasing the status line first keeps the new line from being printed over its leftover
        // characters.
        if (attiva()) togli();
        riuscita = scrivi(f, linea);
    }
    // The thread is stopped only after the guard has released the mutex, so other threads can
    // still print.
    if (!riuscita) ferma_il_filo(cosa);
}

// C0 controls, DEL and C1 controls; the status line drops these.
bool controllo(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void aggiungi_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The code point at the start of `s` and its length; an invalid sequence gives U+FFFD over one byte.
std::pair<char32_t, std::size_t> carattere(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    constexpr std::pair<char32_t, std::size_t> SOSTITUTO{0xFFFD, 1};
    std::size_t n;
    char32_t v;
    if (c < 0x80) return {c, 1};
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07;
    } else {
        return SOSTITUTO;
    }
    if (s.size() < n) return SOSTITUTO;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return SOSTITUTO;
        v = (v << 6) | (b(i) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values past 0x10FFFF and surrogates; for
    // example, ED A0 80 decodes to 0xD800 and is replaced.
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return SOSTITUTO;
    return {v, n};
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
    // Writes a carriage return, one space per shown character and another carriage return; 5 shown
    // characters give 7 bytes.
    std::string cancella(vecchia + 2, ' ');
    cancella.front() = '\r';
    cancella.back() = '\r';
    scrivi(stdout, cancella);  // a failed erase is not worth stopping for
}

void aggiorna(std::string_view testo) {
    if (!attiva()) return;
    const detail::Mostrato mostrato = detail::da_mostrare(testo);
    std::lock_guard<std::mutex> guardia(penna());
    // Swapping in the new width under the mutex tells the next erase or redraw how much to clear.
    const std::size_t vecchia = LUNGHEZZA.exchange(mostrato.caratteri);
    std::string byte;
    byte.reserve(1 + mostrato.testo.size() + vecchia);
    byte.push_back('\r');
    byte.append(mostrato.testo);
    // Pads with spaces when the new text is shorter: going from 10 characters to 6 appends 4
    // spaces.
    if (vecchia > mostrato.caratteri) byte.append(vecchia - mostrato.caratteri, ' ');
    scrivi(stdout, byte);  // a failed redraw is not worth stopping for
}

namespace detail {

Mostrato da_mostrare(std::string_view testo) {
    Mostrato m{{}, 0};
    // Stops once MASSIMO characters are kept; an invalid byte becomes U+FFFD, which is kept and
    // counted.
    for (std::size_t i = 0; i < testo.size() && m.caratteri < MASSIMO;) {
        const auto [c, n] = carattere(testo.substr(i));
        i += n;
        if (controllo(c)) continue;
        aggiungi_utf8(m.testo, c);
        ++m.caratteri;
    }
    return m;
}

}  // namespace detail
}  // namespace zelk_worker::stato
