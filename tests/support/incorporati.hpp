#pragma once
// End-to-end runs of mining mode, which always contacts the built-in pools: a fixture that
// puts stand-ins for them inside a network namespace of its own.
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

#include "rilascio/pool.hpp"
#include "support/netns.hpp"
#include "support/nomi_incorporati.hpp"
#include "support/pool_prova.hpp"

namespace zelk_test {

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
