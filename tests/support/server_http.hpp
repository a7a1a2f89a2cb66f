#pragma once
// A loopback HTTP test server that answers with exact bytes. Each accepted connection runs
// a script of its own (in accept order); every request read is recorded. Header-only so
// that any test can use it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ascolto.hpp"
#include "support/entro.hpp"
#include "support/messaggi_http.hpp"

namespace zelk_test {

// One request as the server read it.
struct Richiesta {
    std::string testa;           // status line and headers, up to and including CR LF CR LF
    std::string corpo;           // Content-Length bytes after the headers
    std::size_t connessione = 0; // accept order of the connection it came on, from 0
};

class ServerHttp;

// One accepted connection, as a script sees it.
class Canale {
public:
    Canale(ServerHttp& server, int fd, std::size_t numero) : server_(server), fd_(fd), numero_(numero) {}
    Canale(const Canale&) = delete;
    Canale& operator=(const Canale&) = delete;

    std::size_t numero() const { return numero_; }
    int fd() const { return fd_; }

    // Reads one whole request and records it; nothing when the peer closed first.
    inline std::optional<Richiesta> leggi_richiesta();

    // Sends bytes, ignoring a peer that went away.
    void invia(std::string_view dati) { invia_tutto(fd_, dati); }

    // Sends in pieces of `pezzo` bytes with a pause after each piece.
    void invia_a_pezzi(std::string_view dati, std::size_t pezzo,
                       std::chrono::milliseconds pausa = std::chrono::milliseconds(1)) {
        const int uno = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
        while (!dati.empty()) {
            const std::size_t n = std::min(pezzo, dati.size());
            invia(dati.substr(0, n));
            dati.remove_prefix(n);
            if (!dati.empty()) aspetta(pausa);
        }
    }

    // Pauses, ending early when the server stops.
    inline void aspetta(std::chrono::milliseconds quanto);

    // Waits until the peer closes the connection (or the server stops).
    void attendi_chiusura() {
        char b[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return;
        }
    }

private:
    ServerHttp& server_;
    int fd_;
    std::size_t numero_;
    std::string resto_;  // bytes read past the last request
};

using Copione = std::function<void(Canale&)>;

class ServerHttp {
public:
    // Connection i runs copioni[i]; connections past the list run `poi` (default: answer
    // nothing and close).
    explicit ServerHttp(std::vector<Copione> copioni, Copione poi = {})
        : copioni_(std::move(copioni)), poi_(std::move(poi)) {
        ascolto_.avvia([this](int fd, std::size_t numero) { servi(fd, numero); },
                       [this] {
                           {
                               std::lock_guard<std::mutex> g(m_);
                               ++chiuse_;
                           }
                           cv_.notify_all();
                       });
    }

    ServerHttp(const ServerHttp&) = delete;
    ServerHttp& operator=(const ServerHttp&) = delete;

    ~ServerHttp() {
        {
            std::lock_guard<std::mutex> g(m_);
            fermo_ = true;
        }
        cv_.notify_all();
        // Every connection ends before the state it uses goes.
        ascolto_.ferma();
    }

    std::uint16_t porta() const { return ascolto_.porta(); }
    std::string indirizzo() const { return ascolto_.indirizzo(); }

    std::vector<Richiesta> richieste() const {
        std::lock_guard<std::mutex> g(m_);
        return richieste_;
    }
    std::size_t connessioni() const { return ascolto_.connessioni(); }
    // Connections whose script has ended and whose socket the server has closed.
    std::size_t chiuse() const {
        std::lock_guard<std::mutex> g(m_);
        return chiuse_;
    }

    // Waits up to `limite` until `condizione()` holds (checked whenever something changes).
    bool attendi(const std::function<bool()>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(10)) {
        return zelk_test::entro_avvisati(m_, cv_, condizione, limite);
    }

private:
    friend class Canale;

    void servi(int fd, std::size_t numero) {
        const Copione c = numero < copioni_.size() ? copioni_[numero] : poi_;
        Canale canale(*this, fd, numero);
        if (c) c(canale);
    }

    void registra(Richiesta r) {
        {
            std::lock_guard<std::mutex> g(m_);
            richieste_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    const std::vector<Copione> copioni_;
    const Copione poi_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool fermo_ = false;
    std::size_t chiuse_ = 0;
    std::vector<Richiesta> richieste_;
    // Last: built after, and dropped before, the state its threads use.
    Ascolto ascolto_;
};

inline std::optional<Richiesta> Canale::leggi_richiesta() {
    auto letta = leggi_richiesta_http(fd_, resto_);
    if (!letta) return std::nullopt;
    Richiesta r;
    r.connessione = numero_;
    r.testa = std::move(letta->first);
    r.corpo = std::move(letta->second);
    server_.registra(r);
    return r;
}

inline void Canale::aspetta(std::chrono::milliseconds quanto) {
    std::unique_lock<std::mutex> g(server_.m_);
    server_.cv_.wait_for(g, quanto, [&] { return server_.fermo_; });
}

// Reads one request per reply and sends the reply; then keeps the connection open until
// the peer closes it (or closes it at once when `tieni_aperta` is false).
inline Copione rispondi(std::vector<std::string> risposte, bool tieni_aperta = true) {
    return [risposte = std::move(risposte), tieni_aperta](Canale& c) {
        for (const auto& r : risposte) {
            if (!c.leggi_richiesta()) return;
            c.invia(r);
        }
        if (tieni_aperta) c.attendi_chiusura();
    };
}

// Answers every request of the connection with what `risposta` makes of it, until the
// peer closes.
inline Copione rispondi_sempre(std::function<std::string(const Richiesta&)> risposta) {
    return [risposta = std::move(risposta)](Canale& c) {
        while (const auto r = c.leggi_richiesta()) c.invia(risposta(*r));
    };
}

// Reads one request, sends the raw bytes in pieces, then closes.
inline Copione rispondi_a_pezzi(std::string byte, std::size_t pezzo,
                                std::chrono::milliseconds pausa = std::chrono::milliseconds(1)) {
    return [byte = std::move(byte), pezzo, pausa](Canale& c) {
        if (!c.leggi_richiesta()) return;
        c.invia_a_pezzi(byte, pezzo, pausa);
    };
}

// Reads one request and sends nothing until the peer gives up.
inline Copione taci() {
    return [](Canale& c) {
        if (!c.leggi_richiesta()) return;
        c.attendi_chiusura();
    };
}

}  // namespace zelk_test
