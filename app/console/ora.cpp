/*
 * Produces HH:MM:SS stamps in local time. The UTC offset comes from running `date +%z` once, with
 * its input and error on /dev/null; its output is parsed into seconds and cached in a
 * function-local static. Each stamp adds that offset to the wall clock's whole seconds, modulo one
 * day.
 */
#include "console/ora.hpp"

#include <chrono>
#include <cstdio>
#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "numeri.hpp"
#include "secondi.hpp"
#include "utf8.hpp"

extern char** environ;

namespace zelk_worker {
namespace {

// Trims Unicode white space from both ends; nothing when the text is not valid UTF-8.
std::optional<std::string_view> ripulisci(std::string_view s) {
    if (!zelk::utf8::valido(s)) return std::nullopt;
    return zelk::utf8::taglia(s);
}

// A two-byte decimal part that may begin with one sign.
std::optional<std::int64_t> parte(std::string_view due) {
    // Any leading '+' or '-' is removed before the digits are read, and a '-' negates the value.
    const char segno = due.front();
    if (segno == '+' || segno == '-') due.remove_prefix(1);
    const auto v = zelk::leggi_cifre<std::uint64_t>(due, 10);
    if (!v) return std::nullopt;
    const auto n = static_cast<std::int64_t>(*v);
    return segno == '-' ? -n : n;
}

}  // namespace

namespace detail {

std::int64_t leggi_scarto(std::string_view uscita) {
    const auto testo = ripulisci(uscita);
    // Invalid UTF-8, or fewer than five bytes after trimming, means offset 0.
    if (!testo || testo->size() < 5) return 0;
    const std::string_view t = *testo;
    const auto ore = parte(t.substr(1, 2));
    const auto minuti = parte(t.substr(3, 2));
    if (!ore || !minuti) return 0;
    // "+0530" gives 5·3600 + 30·60 = 19800, and "-0800" gives -28800; any first character other
    // than '-' reads as positive.
    const std::int64_t somma = *ore * 3600 + *minuti * 60;
    return t[0] == '-' ? -somma : somma;
}

std::string ora_del_giorno(std::uint64_t secondi, std::int64_t scarto) {
    constexpr __int128 GIORNO = 86400;
    // The 128-bit sum cannot overflow, and a negative remainder is moved into range: 3600 with
    // offset -7200 gives -3600, then 82800, "23:00:00".
    __int128 t = (static_cast<__int128>(secondi) + scarto) % GIORNO;
    if (t < 0) t += GIORNO;
    const auto v = static_cast<unsigned>(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", v / 3600, (v / 60) % 60, v % 60);
    return buf;
}

std::optional<std::string> chiedi_a_date() {
    int tubo[2];
    // Close-on-exec keeps the read end out of the child; the dup2 onto descriptor 1 gives the
    // child its own inheritable copy of the write end.
    if (::pipe2(tubo, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    posix_spawn_file_actions_addopen(&azioni, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&azioni, tubo[1], 1);
    // Standard error is captured only to keep it off the console; its text is not used.
    posix_spawn_file_actions_addopen(&azioni, 2, "/dev/null", O_WRONLY, 0);
    char nome[] = "date";
    char argomento[] = "+%z";
    char* argv[] = {nome, argomento, nullptr};
    pid_t figlio = -1;
    const int esito = ::posix_spawnp(&figlio, "date", &azioni, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&azioni);
    ::close(tubo[1]);
    if (esito != 0) {
        ::close(tubo[0]);
        return std::nullopt;
    }
    std::string uscita;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(tubo[0], buf, sizeof buf);
        if (n > 0) {
            uscita.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(tubo[0]);
    int stato = 0;
    // Reaps the child; its exit status is not examined.
    while (::waitpid(figlio, &stato, 0) < 0 && errno == EINTR) {
    }
    return uscita;
}

}  // namespace detail

std::int64_t scarto_locale() {
    // A function-local static is initialised once, on first call and thread-safely, so `date` runs
    // at most once per process.
    static const std::int64_t scarto = [] {
        const auto uscita = detail::chiedi_a_date();
        return uscita ? detail::leggi_scarto(*uscita) : 0;
    }();
    return scarto;
}

std::string ora() {
    const auto scarto = scarto_locale();
    const auto dal_1970 = std::chrono::system_clock::now().time_since_epoch();
    // A wall clock before 1970 is treated as 1970.
    const auto secondi = dal_1970.count() < 0
                             ? 0
                             : zelk::secondi_interi(dal_1970);
    return detail::ora_del_giorno(static_cast<std::uint64_t>(secondi), scarto);
}

}  // namespace zelk_worker
