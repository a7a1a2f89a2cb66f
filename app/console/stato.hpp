#pragma once
// The mining console: one lock that keeps every line whole and in order, and one status
// line redrawn in place on standard output.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zelk_worker::stato {

// The console lock; always taken before a standard stream's own lock.
std::mutex& penna();

// Whether the status line is shown: ZELK_RIGA_DI_STATO present (any value), else standard
// output is a terminal. Decided once.
bool attiva();

// Characters of the status line now on screen; 0 when none is shown.
extern std::atomic<std::size_t> LUNGHEZZA;

// Longest status line, in characters.
inline constexpr std::size_t MASSIMO = 76;

// A whole line (without its newline) on standard output or standard error, after erasing
// the status line. Control and other unprintable characters show as escapes and invalid
// bytes as U+FFFD; only a newline inside the text is written as it is, so a text from a pool
// is escaped before it is put in a line. A line that the main thread cannot write ends the
// process with status 101; on any other thread it is lost and the thread goes on.
void riga(std::string_view testo);
void riga_err(std::string_view testo);

// Erases the status line, if one is shown. The caller holds the console lock.
void togli();

// Redraws the status line when it is switched on; does nothing otherwise.
void aggiorna(std::string_view testo);

namespace detail {

struct Mostrato {
    std::string testo;       // UTF-8
    std::size_t caratteri;   // characters of `testo`
};

// What the status line shows for `testo`: control characters dropped, at most MASSIMO
// characters kept; a byte that is not valid UTF-8 shows as U+FFFD.
Mostrato da_mostrare(std::string_view testo);

}  // namespace detail
}  // namespace zelk_worker::stato
