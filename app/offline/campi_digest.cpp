#include "offline/campi_digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "numeri.hpp"
#include "utf8.hpp"

namespace zelk_worker {
namespace {

constexpr std::size_t CAMPI = 16;

// After this many failed reads in a row standard input is given up on.
constexpr int LETTURE_FALLITE_MASSIME = 3;

// Not open at all, as opposed to open but not for reading.
bool non_aperto(int fd) {
    return errno == EBADF && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Splits a descriptor into lines; a carriage return before the newline is dropped.
class LettoreRighe {
public:
    enum class Esito { Riga, Illeggibile, Fine, Abbandono };

    explicit LettoreRighe(int fd) : fd_(fd) {}

    Esito prossima(std::string& riga) {
        riga.clear();
        for (;;) {
            if (const auto nl = buffer_.find('\n', esaminato_); nl != std::string::npos) {
                riga.assign(buffer_, inizio_, nl - inizio_);
                inizio_ = esaminato_ = nl + 1;
                if (!riga.empty() && riga.back() == '\r') riga.pop_back();
                return Esito::Riga;
            }
            esaminato_ = buffer_.size();
            if (fine_) {
                if (inizio_ == buffer_.size()) return Esito::Fine;
                riga.assign(buffer_, inizio_);
                inizio_ = esaminato_ = buffer_.size();
                return Esito::Riga;
            }
            // Drop the lines already handed out before reading more.
            buffer_.erase(0, inizio_);
            esaminato_ -= inizio_;
            inizio_ = 0;
            char blocco[65536];
            const ssize_t letti = ::read(fd_, blocco, sizeof blocco);
            if (letti > 0) {
                buffer_.append(blocco, static_cast<std::size_t>(letti));
                fallite_ = 0;
            } else if (letti == 0 || non_aperto(fd_)) {
                // A descriptor that is not open has nothing to give: an empty input.
                fine_ = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLIN, 0};
                ::poll(&p, 1, -1);
            } else {
                // The line being read is lost; it counts as blank.
                buffer_.clear();
                inizio_ = esaminato_ = 0;
                return ++fallite_ >= LETTURE_FALLITE_MASSIME ? Esito::Abbandono
                                                              : Esito::Illeggibile;
            }
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t inizio_ = 0;     // start of the line not yet handed out
    std::size_t esaminato_ = 0;  // buffer_ up to here holds no newline after inizio_
    bool fine_ = false;
    int fallite_ = 0;
};

}  // namespace

std::optional<zelk::u128> campo_esadecimale(std::string_view testo) {
    while (testo.starts_with("0x")) testo.remove_prefix(2);
    return zelk::leggi_senza_segno<zelk::u128>(testo, 16);
}

zelk::Esito<zelk::pow::Campi, std::string> leggi_campi(int ingresso) {
    zelk::pow::Campi campi{};
    std::size_t contati = 0;
    LettoreRighe lettore(ingresso);
    std::string riga;
    for (;;) {
        const auto esito = lettore.prossima(riga);
        if (esito == LettoreRighe::Esito::Fine) break;
        if (esito == LettoreRighe::Esito::Abbandono) {
            return std::string("standard input could not be read\n");
        }
        if (esito == LettoreRighe::Esito::Illeggibile || !zelk::utf8::valido(riga)) continue;

        std::string_view testo = riga;
        while (testo.starts_with("\xEF\xBB\xBF")) testo.remove_prefix(3);  // U+FEFF
        testo = zelk::utf8::taglia(testo);
        if (testo.empty()) continue;

        if (contati == CAMPI) {
            return "more than " + std::to_string(CAMPI) + " input fields\n";
        }
        const auto valore = campo_esadecimale(testo);
        if (!valore) {
            return "line " + std::to_string(contati) + ": not a 128-bit hex value: " +
                   std::string(testo) + "\n";
        }
        campi[contati++] = *valore;
    }
    if (contati < CAMPI) {
        return "expected " + std::to_string(CAMPI) + " fields, read " + std::to_string(contati) +
               "\n";
    }
    return campi;
}

}  // namespace zelk_worker
