#pragma once
// End-to-end runs of mining mode, which always contacts the built-in pools: the built-in host
// names to map to 127.0.0.1 inside a network namespace, the ports the stand-ins listen on,
// and a fixture that sets all of it up.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rilascio.hpp"
#include "support/netns.hpp"
#include "support/pool_prova.hpp"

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

// A network namespace of its own whose hosts file maps the built-in host names to
// 127.0.0.1, stand-ins for the two built-in pools on their ports inside it (and, when asked,
// a stand-in for a user's pool on a free port), and a scratch folder the program runs in.
// Skips the test without root and `ip netns`, except in CI (CI set), where it fails: CI must
// not pass without running these tests.
class ProvaIncorporati : public ::testing::Test {
protected:
    // `programma` is what `avvia` runs; the scratch folder is named after `prefisso`.
    ProvaIncorporati(std::string programma, std::string prefisso, bool con_utente)
        : programma_(std::move(programma)), prefisso_(std::move(prefisso)),
          con_utente_(con_utente) {}

    void SetUp() override {
        spazio_ = SpazioRete::crea(nomi_incorporati());
        if (!spazio_) {
            if (std::getenv("CI") != nullptr) FAIL() << "needs root and `ip netns` (CI is set)";
            GTEST_SKIP() << "needs root and `ip netns`";
        }
        SpazioRete::Dentro dentro(*spazio_);
        ASSERT_TRUE(dentro.ok());
        using zelk_test::PoolProva;
        lunveth_ = std::make_unique<PoolProva>(porta_di(zelk::rilascio::POOL_INCORPORATI[0].indirizzo));
        brenvale_ = std::make_unique<PoolProva>(porta_di(zelk::rilascio::POOL_INCORPORATI[1].indirizzo));
        if (con_utente_) utente_ = std::make_unique<PoolProva>();
        std::string modello = "/tmp/" + prefisso_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(modello.data()), nullptr);
        cartella_ = modello;
    }
    void TearDown() override {
        if (processo_) {
            processo_->ferma();
            // A sanitizer build of the program reports on its standard error.
            EXPECT_EQ(processo_->err().find("Sanitizer"), std::string::npos) << processo_->err();
        }
        processo_.reset();
        utente_.reset();
        brenvale_.reset();
        lunveth_.reset();
        spazio_.reset();
        if (!cartella_.empty()) std::filesystem::remove_all(cartella_);
    }

    // Runs the program with `argomenti` inside the namespace, in the scratch folder.
    Processo& avvia(std::vector<std::string> argomenti) {
        argomenti.insert(argomenti.begin(), programma_);
        processo_ = std::make_unique<Processo>(spazio_->nome(), argomenti, cartella_);
        return *processo_;
    }

    std::unique_ptr<SpazioRete> spazio_;
    std::unique_ptr<zelk_test::PoolProva> lunveth_, brenvale_, utente_;
    std::unique_ptr<Processo> processo_;
    std::string cartella_;

private:
    const std::string programma_;
    const std::string prefisso_;
    const bool con_utente_;
};

}  // namespace zelk_test
