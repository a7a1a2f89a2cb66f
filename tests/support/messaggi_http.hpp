#pragma once
// HTTP/1.1 framing for the stand-in servers: reading one whole request off a socket,
// sending bytes, and a reply with a Content-Length.
#include <sys/socket.h>
#include <sys/types.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk_test {

// One request off `fd`: its head (status line and headers, up to and including CR LF CR LF)
// and its Content-Length body. `resto` keeps the bytes read past it for the next call.
// Nothing when the peer closed first.
inline std::optional<std::pair<std::string, std::string>> leggi_richiesta_http(int fd,
                                                                              std::string& resto) {
    auto ricevi = [&] {
        char b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        resto.append(b, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t fine;
    while ((fine = resto.find("\r\n\r\n")) == std::string::npos) {
        if (!ricevi()) return std::nullopt;
    }
    std::string testa = resto.substr(0, fine + 4);
    std::string basso = testa;
    for (char& c : basso) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t lunghezza = 0;
    if (const auto p = basso.find("\r\ncontent-length:"); p != std::string::npos) {
        lunghezza = std::stoul(basso.substr(p + 17));
    }
    while (resto.size() < fine + 4 + lunghezza) {
        if (!ricevi()) return std::nullopt;
    }
    std::string corpo = resto.substr(fine + 4, lunghezza);
    resto.erase(0, fine + 4 + lunghezza);
    return std::make_pair(std::move(testa), std::move(corpo));
}

// Sends all of `dati`; false when the peer went away first.
inline bool invia_tutto(int fd, std::string_view dati) {
    while (!dati.empty()) {
        const ssize_t n = ::send(fd, dati.data(), dati.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        dati.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A reply with a Content-Length and any `altre` header lines; the reason phrase is not
// looked at by the client.
inline std::string risposta_http(int stato, std::string_view corpo, std::string_view altre = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(stato) + " X\r\nContent-Length: " +
                    std::to_string(corpo.size()) + "\r\n";
    r += altre;
    r += "\r\n";
    r += corpo;
    return r;
}

}  // namespace zelk_test
