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

namespace zelk::prova {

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
    void invia(std::string_view dati) {
        while (!dati.empty()) {
            const ssize_t n = ::send(fd_, dati.data(), dati.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            dati.remove_prefix(static_cast<std::size_t>(n));
        }
    }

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
        ascolto_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ascolto_ < 0) throw std::runtime_error("socket");
        const int uno = 1;
        ::setsockopt(ascolto_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ascolto_, 128) != 0) {
            ::close(ascolto_);
            throw std::runtime_error("bind/listen");
        }
        socklen_t l = sizeof a;
        ::getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &l);
        porta_ = ntohs(a.sin_port);
        accettatore_ = std::thread([this] { accetta(); });
    }

    ServerHttp(const ServerHttp&) = delete;
    ServerHttp& operator=(const ServerHttp&) = delete;

    ~ServerHttp() {
        {
            std::lock_guard<std::mutex> g(m_);
            fermo_ = true;
            ::shutdown(ascolto_, SHUT_RDWR);
            for (auto& [fd, aperto] : aperti_) {
                if (aperto) ::shutdown(fd, SHUT_RDWR);
            }
        }
        cv_.notify_all();
        accettatore_.join();
        for (auto& t : fili_) t.join();
        ::close(ascolto_);
    }

    std::uint16_t porta() const { return porta_; }
    std::string indirizzo() const { return "127.0.0.1:" + std::to_string(porta_); }

    std::vector<Richiesta> richieste() const {
        std::lock_guard<std::mutex> g(m_);
        return richieste_;
    }
    std::size_t connessioni() const {
        std::lock_guard<std::mutex> g(m_);
        return accettate_;
    }
    // Connections whose script has ended and whose socket the server has closed.
    std::size_t chiuse() const {
        std::lock_guard<std::mutex> g(m_);
        return chiuse_;
    }

    // Waits up to `limite` until `condizione()` holds (checked whenever something changes).
    bool attendi(const std::function<bool()>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limite, [&] {
            g.unlock();
            const bool ok = condizione();
            g.lock();
            return ok;
        });
    }

private:
    friend class Canale;

    void accetta() {
        for (;;) {
            const int fd = ::accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> g(m_);
            if (fd < 0) {
                if (fermo_) return;
                continue;
            }
            if (fermo_) {
                ::close(fd);
                return;
            }
            const std::size_t numero = accettate_++;
            Copione c = numero < copioni_.size() ? copioni_[numero] : poi_;
            aperti_[fd] = true;
            fili_.emplace_back([this, fd, numero, c = std::move(c)] {
                {
                    Canale canale(*this, fd, numero);
                    if (c) c(canale);
                }
                {
                    std::lock_guard<std::mutex> g2(m_);
                    aperti_.erase(fd);
                    ::close(fd);
                    ++chiuse_;
                }
                cv_.notify_all();
            });
        }
    }

    void registra(Richiesta r) {
        {
            std::lock_guard<std::mutex> g(m_);
            richieste_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    std::vector<Copione> copioni_;
    Copione poi_;
    int ascolto_ = -1;
    std::uint16_t porta_ = 0;
    std::thread accettatore_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool fermo_ = false;
    std::size_t accettate_ = 0;
    std::size_t chiuse_ = 0;
    std::map<int, bool> aperti_;
    std::vector<std::thread> fili_;
    std::vector<Richiesta> richieste_;
};

inline std::optional<Richiesta> Canale::leggi_richiesta() {
    auto ricevi = [&]() {
        char b[4096];
        const ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        resto_.append(b, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t fine;
    while ((fine = resto_.find("\r\n\r\n")) == std::string::npos) {
        if (!ricevi()) return std::nullopt;
    }
    Richiesta r;
    r.connessione = numero_;
    r.testa = resto_.substr(0, fine + 4);
    std::size_t lunghezza = 0;
    std::string basso = r.testa;
    for (char& c : basso) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto p = basso.find("\r\ncontent-length:"); p != std::string::npos) {
        lunghezza = std::stoul(basso.substr(p + 17));
    }
    while (resto_.size() < fine + 4 + lunghezza) {
        if (!ricevi()) return std::nullopt;
    }
    r.corpo = resto_.substr(fine + 4, lunghezza);
    resto_.erase(0, fine + 4 + lunghezza);
    server_.registra(r);
    return r;
}

inline void Canale::aspetta(std::chrono::milliseconds quanto) {
    std::unique_lock<std::mutex> g(server_.m_);
    server_.cv_.wait_for(g, quanto, [&] { return server_.fermo_; });
}

// A reply with a Content-Length; `reason` is not looked at by the client.
inline std::string risposta_http(int stato, std::string_view corpo, std::string_view altre = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(stato) + " X\r\nContent-Length: " +
                    std::to_string(corpo.size()) + "\r\n";
    r += altre;
    r += "\r\n";
    r += corpo;
    return r;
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

}  // namespace zelk::prova
