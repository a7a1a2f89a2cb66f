#pragma once
// One TCP connection to an endpoint: connecting with a per-address wait, socket options,
// sending a whole text and single receives. Every failure is a value.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "errore_io.hpp"
#include "esito.hpp"
#include "http/errore.hpp"

namespace zelk::http {

// A connected stream socket, blocking and close-on-exec; closed when dropped.
class Connessione {
public:
    Connessione() = default;
    explicit Connessione(int fd) : fd_(fd) {}
    Connessione(Connessione&& altra) noexcept : fd_(altra.fd_) { altra.fd_ = -1; }
    Connessione& operator=(Connessione&& altra) noexcept;
    Connessione(const Connessione&) = delete;
    Connessione& operator=(const Connessione&) = delete;
    ~Connessione() { chiudi(); }

    int fd() const { return fd_; }
    bool aperta() const { return fd_ >= 0; }
    void chiudi();

    // Each gives the failure, or nothing.
    std::optional<ErroreIo> timeout_lettura(std::chrono::nanoseconds t) const;
    std::optional<ErroreIo> timeout_scrittura(std::chrono::nanoseconds t) const;
    std::optional<ErroreIo> senza_ritardo() const;  // TCP no-delay

    // Sends all of `dati`; an interrupted send is repeated, a send that accepts nothing
    // fails with "write returned zero bytes", a closed peer is an error, never a signal.
    std::optional<ErroreIo> invia_tutto(std::string_view dati) const;

    // One receive of at most `massimo` bytes appended to `buffer`: the count received
    // (0 when the peer closed) or the error. An interrupted receive is not repeated.
    struct Ricevuti {
        std::size_t n = 0;
        std::optional<ErroreIo> errore;
    };
    Ricevuti ricevi(std::string& buffer, std::size_t massimo) const;

    // Whether a receive would return at once (bytes, the peer's close or an error are
    // waiting), waiting at most `attesa` for it; an interrupted wait resumes.
    bool leggibile(std::chrono::milliseconds attesa) const;

private:
    int fd_ = -1;
};

// Opens a connection to the endpoint text "host:port" (or "[v6]:port"): a numeric address
// as it is, otherwise every address the resolver gives, IPv4 before IPv6, each with
// `attesa` to connect. Failures are ErroreHttp::Rete.
Esito<Connessione, ErroreHttp> connetti(std::string_view endpoint,
                                       std::chrono::milliseconds attesa);

namespace detail {

struct Indirizzo {
    sockaddr_storage sa{};
    socklen_t lunghezza = 0;
    bool ipv6() const { return sa.ss_family == AF_INET6; }
};

// Stable: every IPv4 address before every IPv6 address, each family in the given order.
void prima_ipv4(std::vector<Indirizzo>& indirizzi);

// a.b.c.d:port, or [v6%scope]:port with the scope only when it is not 0.
std::string mostra(const Indirizzo& indirizzo);

// The endpoint as a numeric socket address, when it is one as a whole.
std::optional<Indirizzo> numerico(std::string_view endpoint);

}  // namespace detail

}  // namespace zelk::http
