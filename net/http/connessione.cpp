/*
 * Connessione owns a socket descriptor, closed on move-assignment and by chiudi; connetti opens
 * TCP connections to "host:port" text. connetti first tries a numeric IPv4 or bracketed IPv6
 * address, otherwise resolves the name with getaddrinfo. It puts IPv4 addresses first and tries
 * each in turn with prova, which connects with the socket briefly non-blocking and then waits with
 * poll. Only the last address's error goes into the failure message. The other methods set
 * timeouts and TCP_NODELAY, send everything, receive once, or wait for input, all on the same
 * descriptor.
 */
#include "http/connessione.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "numeri.hpp"
#include "orologio.hpp"

namespace zelk::http {

// The current descriptor is closed before the other is taken, and altra is left at -1 so closing
// it later does nothing. Self-move is skipped because it would close the descriptor being kept.
Connessione& Connessione::operator=(Connessione&& altra) noexcept {
    if (this != &altra) {
        chiudi();
        fd_ = altra.fd_;
        altra.fd_ = -1;
    }
    return *this;
}

// Calling this again does nothing, since -1 marks a closed connection.
void Connessione::chiudi() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

std::optional<ErroreIo> opzione_tempo(int fd, int nome, std::chrono::nanoseconds t) {
    // The time is truncated to microseconds. For example, 1.5 s gives tv_sec 1 and tv_usec 500000,
    // while 800 ns gives 0 and is raised to 1 µs below.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    // A zero timeval would mean "wait for ever".
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (::setsockopt(fd, SOL_SOCKET, nome, &tv, sizeof tv) != 0) return ErroreIo::ultimo();
    return std::nullopt;
}

}  // namespace

std::optional<ErroreIo> Connessione::timeout_lettura(std::chrono::nanoseconds t) const {
    return opzione_tempo(fd_, SO_RCVTIMEO, t);
}

std::optional<ErroreIo> Connessione::timeout_scrittura(std::chrono::nanoseconds t) const {
    return opzione_tempo(fd_, SO_SNDTIMEO, t);
}

// Turns off Nagle's algorithm, so small writes are sent at once.
std::optional<ErroreIo> Connessione::senza_ritardo() const {
    const int uno = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno) != 0) {
        return ErroreIo::ultimo();
    }
    return std::nullopt;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer give EPIPE
// instead of SIGPIPE, EINTR is retried, and a zero-byte send becomes ScrittoZero instead of an
// endless loop.
std::optional<ErroreIo> Connessione::invia_tutto(std::string_view dati) const {
    while (!dati.empty()) {
        const ssize_t n = ::send(fd_, dati.data(), dati.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErroreIo::ultimo();
        }
        if (n == 0) return ErroreIo::di_tipo(TipoIo::ScrittoZero);
        dati.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Makes a single recv of at most min(massimo, 4096) bytes and appends them to buffer. A count of 0
// with no error means the peer closed; on error nothing is appended.
Connessione::Ricevuti Connessione::ricevi(std::string& buffer, std::size_t massimo) const {
    std::array<char, 4096> pezzo;
    const ssize_t n = ::recv(fd_, pezzo.data(), std::min(massimo, pezzo.size()), 0);
    if (n < 0) return Ricevuti{0, ErroreIo::ultimo()};
    buffer.append(pezzo.data(), static_cast<std::size_t>(n));
    return Ricevuti{static_cast<std::size_t>(n), std::nullopt};
}

// The remaining time is recomputed after each EINTR, so interruptions do not stretch the wait. It
// is rounded up, so 0.4 ms left becomes 1 ms rather than 0, and a negative remainder becomes a
// last poll with no wait.
bool Connessione::leggibile(std::chrono::milliseconds attesa) const {
    const auto fine = Orologio::now() + attesa;
    for (;;) {
        const auto resto = std::chrono::ceil<std::chrono::milliseconds>(fine - Orologio::now());
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, resto.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // let the receive report it
    }
}

namespace detail {

// The stable sort keeps the resolver's order within each family and only moves IPv4 ahead of IPv6.
void prima_ipv4(std::vector<Indirizzo>& indirizzi) {
    std::stable_sort(indirizzi.begin(), indirizzi.end(),
                     [](const Indirizzo& a, const Indirizzo& b) { return !a.ipv6() && b.ipv6(); });
}

// Gives "[addr%scope]:port" for IPv6, with the scope only when nonzero, and "a.b.c.d:port" for
// IPv4. For example, ::1 on port 80 gives "[::1]:80".
std::string mostra(const Indirizzo& indirizzo) {
    std::array<char, INET6_ADDRSTRLEN> testo{};
    if (indirizzo.ipv6()) {
        sockaddr_in6 s6;
        std::memcpy(&s6, &indirizzo.sa, sizeof s6);
        ::inet_ntop(AF_INET6, &s6.sin6_addr, testo.data(), testo.size());
        std::string r = "[";
        r += testo.data();
        if (s6.sin6_scope_id != 0) {
            r += '%';
            r += std::to_string(s6.sin6_scope_id);
        }
        r += "]:";
        r += std::to_string(ntohs(s6.sin6_port));
        return r;
    }
    sockaddr_in s4;
    std::memcpy(&s4, &indirizzo.sa, sizeof s4);
    ::inet_ntop(AF_INET, &s4.sin_addr, testo.data(), testo.size());
    return std::string(testo.data()) + ":" + std::to_string(ntohs(s4.sin_port));
}

namespace {

// Digits only, value at most `massimo`.
std::optional<std::uint64_t> decimale(std::string_view s, std::uint64_t massimo) {
    const auto v = leggi_cifre<std::uint64_t>(s, 10);
    if (!v || *v > massimo) return std::nullopt;
    return v;
}

}  // namespace

// Parses without DNS either "[v6]:port", with an optional numeric "%scope", or "v4:port", and
// returns nullopt for anything else so connetti falls back to resolving. For example,
// "[fe80::1%2]:8080" gives scope 2 and port 8080.
std::optional<Indirizzo> numerico(std::string_view e) {
    Indirizzo r;
    if (!e.empty() && e.front() == '[') {
        // The port must follow the closing bracket directly; text after "]" without a colon fails.
        const auto chiusa = e.rfind("]:");
        if (chiusa == std::string_view::npos) return std::nullopt;
        std::string_view dentro = e.substr(1, chiusa - 1);
        const auto porta = decimale(e.substr(chiusa + 2), 65535);
        if (!porta) return std::nullopt;
        std::uint64_t ambito = 0;
        if (const auto pc = dentro.find('%'); pc != std::string_view::npos) {
            const auto a = decimale(dentro.substr(pc + 1), 0xFFFFFFFFu);
            if (!a) return std::nullopt;
            ambito = *a;
            dentro = dentro.substr(0, pc);
        }
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(static_cast<std::uint16_t>(*porta));
        s6.sin6_scope_id = static_cast<std::uint32_t>(ambito);
        if (::inet_pton(AF_INET6, std::string(dentro).c_str(), &s6.sin6_addr) != 1) {
            return std::nullopt;
        }
        std::memcpy(&r.sa, &s6, sizeof s6);
        r.lunghezza = sizeof s6;
        return r;
    }
    // The port is taken after the last colon, and the rest must be a dotted IPv4 address.
    const auto due_punti = e.rfind(':');
    if (due_punti == std::string_view::npos) return std::nullopt;
    const auto porta = decimale(e.substr(due_punti + 1), 65535);
    if (!porta) return std::nullopt;
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<std::uint16_t>(*porta));
    if (::inet_pton(AF_INET, std::string(e.substr(0, due_punti)).c_str(), &s4.sin_addr) != 1) {
        return std::nullopt;
    }
    std::memcpy(&r.sa, &s4, sizeof s4);
    r.lunghezza = sizeof s4;
    return r;
}

}  // namespace detail

namespace {

struct Risolti {
    std::vector<detail::Indirizzo> indirizzi;
    std::optional<ErroreIo> errore;
};

// The port is parsed here, and getaddrinfo is asked for no service, so the port is written into
// each result afterwards. A host containing a NUL is rejected because c_str would cut it short and
// resolve a different name.
Risolti risolvi(std::string_view e) {
    const auto due_punti = e.rfind(':');
    if (due_punti == std::string_view::npos) return {{}, ErroreIo::di_tipo(TipoIo::InputNonValido)};
    const std::string_view host = e.substr(0, due_punti);
    const auto porta = decimale_u64(e.substr(due_punti + 1));
    if (!porta || *porta > 65535) return {{}, ErroreIo::di_tipo(TipoIo::InputNonValido)};
    if (host.find('\0') != std::string_view::npos) {
        return {{}, ErroreIo::di_tipo(TipoIo::InputNonValido)};
    }

    addrinfo suggerimento{};
    suggerimento.ai_family = AF_UNSPEC;
    suggerimento.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    const std::string nome(host);
    const int esito = ::getaddrinfo(nome.c_str(), nullptr, &suggerimento, &lista);
    if (esito != 0) {
        // Only EAI_SYSTEM puts the cause in errno; every other failure becomes NomeNonRisolto.
        if (esito == EAI_SYSTEM && errno != 0) return {{}, ErroreIo::ultimo()};
        return {{}, ErroreIo::di_tipo(TipoIo::NomeNonRisolto)};
    }
    Risolti r;
    for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
        detail::Indirizzo ind;
        // Checking the length first keeps the memcpy of the whole struct inside the returned
        // address. Other families are skipped.
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in s4;
            std::memcpy(&s4, a->ai_addr, sizeof s4);
            s4.sin_port = htons(static_cast<std::uint16_t>(*porta));
            std::memcpy(&ind.sa, &s4, sizeof s4);
            ind.lunghezza = sizeof s4;
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 s6;
            std::memcpy(&s6, a->ai_addr, sizeof s6);
            s6.sin6_port = htons(static_cast<std::uint16_t>(*porta));
            std::memcpy(&ind.sa, &s6, sizeof s6);
            ind.lunghezza = sizeof s6;
        } else {
            continue;
        }
        r.indirizzi.push_back(ind);
    }
    ::freeaddrinfo(lista);
    return r;
}

// Sets or clears only O_NONBLOCK, keeping the other flags; returns false if either fcntl fails.
bool bloccante(int fd, bool si) {
    const int flag = ::fcntl(fd, F_GETFL);
    if (flag < 0) return false;
    const int nuovi = si ? (flag & ~O_NONBLOCK) : (flag | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, nuovi) == 0;
}

struct Tentativo {
    Connessione connessione;
    std::optional<ErroreIo> errore;
};

// The socket is made non-blocking so connect returns at once, with EINPROGRESS, instead of waiting
// on its own. errno is saved straight after connect, because the fcntl calls that follow may
// overwrite it. Blocking mode is restored before the wait, so the returned connection blocks.
Tentativo prova(const detail::Indirizzo& a, std::chrono::milliseconds attesa) {
    Connessione c(::socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c.aperta()) return {{}, ErroreIo::ultimo()};
    if (!bloccante(c.fd(), false)) return {{}, ErroreIo::ultimo()};
    const int esito = ::connect(c.fd(), reinterpret_cast<const sockaddr*>(&a.sa), a.lunghezza);
    const int errore_connect = errno;
    if (!bloccante(c.fd(), true)) return {{}, ErroreIo::ultimo()};
    if (esito == 0) return {std::move(c), std::nullopt};
    if (errore_connect != EINPROGRESS) return {{}, ErroreIo::da_os(errore_connect)};

    const auto inizio = Orologio::now();
    for (;;) {
        // Elapsed time is recomputed on every pass. For example, with attesa 3000 ms and 2999.6 ms
        // gone, resto truncates to 0 and is raised to a 1 ms poll.
        const auto passato = Orologio::now() - inizio;
        if (passato >= attesa) return {{}, ErroreIo::di_tipo(TipoIo::Scaduto)};
        const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(attesa - passato);
        const int ms = static_cast<int>(std::max<std::int64_t>(1, resto.count()));
        pollfd p{c.fd(), POLLOUT, 0};
        const int n = ::poll(&p, 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, ErroreIo::ultimo()};
        }
        if (n == 0) continue;  // the deadline test above decides
        // On POLLERR or POLLHUP, SO_ERROR gives the pending connect error, or Altro if there is
        // none. Otherwise, writability means the connect completed.
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            int pendente = 0;
            socklen_t l = sizeof pendente;
            if (::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &pendente, &l) != 0) {
                return {{}, ErroreIo::ultimo()};
            }
            if (pendente != 0) return {{}, ErroreIo::da_os(pendente)};
            return {{}, ErroreIo::di_tipo(TipoIo::Altro)};
        }
        return {std::move(c), std::nullopt};
    }
}

}  // namespace

// Each address gets the full attesa, so the whole call can take up to attesa times the number of
// addresses.
Esito<Connessione, ErroreHttp> connetti(std::string_view e,
                                       std::chrono::milliseconds attesa) {
    std::vector<detail::Indirizzo> indirizzi;
    if (auto n = detail::numerico(e)) {
        indirizzi.push_back(*n);
    } else {
        Risolti r = risolvi(e);
        if (r.errore) {
            return ErroreHttp::Rete{"cannot resolve " + std::string(e) + ": " +
                                    errore_io_inglese(*r.errore)};
        }
        indirizzi = std::move(r.indirizzi);
    }
    if (indirizzi.empty()) {
        return ErroreHttp::Rete{std::string(e) + " resolves to nothing"};
    }
    detail::prima_ipv4(indirizzi);
    std::string ultimo;
    for (const auto& a : indirizzi) {
        Tentativo t = prova(a, attesa);
        if (!t.errore) return std::move(t.connessione);
        // Only the last failure is kept for the final message.
        ultimo = detail::mostra(a) + ": " + errore_io_inglese(*t.errore);
    }
    return ErroreHttp::Rete{"cannot reach " + std::string(e) + " on any of its " +
                            std::to_string(indirizzi.size()) + " addresses (" + ultimo + ")"};
}

}  // namespace zelk::http
