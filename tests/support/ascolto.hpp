#pragma once
// The listening side of the stand-in servers: a socket on 127.0.0.1 that accepts on a
// thread of its own and serves each connection on a thread of its own. Stopping shuts the
// listener and every open connection down and waits for every thread, so a server that
// stops first can drop its own state safely.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk_test {

class Ascolto {
public:
    // Serves one connection: its socket and its accept order, from 0. The socket is closed
    // once this returns.
    using Servizio = std::function<void(int fd, std::size_t numero)>;
    // Runs after a served connection's socket is closed.
    using Chiusura = std::function<void()>;

    // Listens on 127.0.0.1 at `porta` (0: any free port); throws when it cannot.
    explicit Ascolto(std::uint16_t porta = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        const int uno = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(porta);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 128) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind/listen");
        }
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        porta_ = ntohs(a.sin_port);
    }

    Ascolto(const Ascolto&) = delete;
    Ascolto& operator=(const Ascolto&) = delete;

    ~Ascolto() {
        ferma();
        ::close(fd_);
    }

    std::uint16_t porta() const { return porta_; }
    std::string indirizzo() const { return "127.0.0.1:" + std::to_string(porta_); }

    // Connections accepted so far.
    std::size_t connessioni() const {
        std::lock_guard<std::mutex> g(m_);
        return accettate_;
    }

    // Starts accepting (once): every connection runs `servizio`, then `chiusa`.
    void avvia(Servizio servizio, Chiusura chiusa = {}) {
        servizio_ = std::move(servizio);
        chiusa_ = std::move(chiusa);
        accettatore_ = std::thread([this] { accetta(); });
    }

    // Shuts the listener and the open connections down and waits for every thread.
    void ferma() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (fermo_) return;
            fermo_ = true;
            ::shutdown(fd_, SHUT_RDWR);
            for (const int fd : aperti_) ::shutdown(fd, SHUT_RDWR);
        }
        if (accettatore_.joinable()) accettatore_.join();
        // Nothing adds threads once the acceptor has ended.
        for (auto& t : fili_) t.join();
    }

private:
    void accetta() {
        for (;;) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
            aperti_.insert(fd);
            fili_.emplace_back([this, fd, numero] {
                if (servizio_) servizio_(fd, numero);
                {
                    std::lock_guard<std::mutex> g2(m_);
                    aperti_.erase(fd);
                    ::close(fd);
                }
                if (chiusa_) chiusa_();
            });
        }
    }

    int fd_ = -1;
    std::uint16_t porta_ = 0;
    Servizio servizio_;
    Chiusura chiusa_;
    std::thread accettatore_;

    mutable std::mutex m_;
    bool fermo_ = false;
    std::size_t accettate_ = 0;
    std::set<int> aperti_;
    std::vector<std::thread> fili_;
};

// A loopback port with nothing listening on it: one the system just gave out and took back.
inline std::uint16_t porta_libera() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace zelk_test
