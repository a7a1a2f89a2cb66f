#pragma once
// The built-in pools as a network namespace must see them: the host names to map to 127.0.0.1
// and the ports the stand-ins listen on. Free of the test framework, so tools can use it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rilascio/pool.hpp"

namespace zelk_test {

// The host names of the built-in endpoints (IP literals left out).
inline std::vector<std::string> nomi_incorporati() {
    std::vector<std::string> nomi;
    auto aggiungi = [&](std::string_view endpoint) {
        const std::string host(endpoint.substr(0, endpoint.rfind(':')));
        if (host.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            nomi.push_back(host);
        }
    };
    for (const auto& p : zelk::rilascio::POOL_INCORPORATI) {
        aggiungi(p.indirizzo);
        for (auto a : p.alternativi) aggiungi(a);
    }
    return nomi;
}

// The port of a "host:port" endpoint.
inline std::uint16_t porta_di(std::string_view endpoint) {
    return static_cast<std::uint16_t>(
        std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

}  // namespace zelk_test
