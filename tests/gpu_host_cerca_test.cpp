// One search pass on every card: the split of the nonces, the stop flag, the deadline, the
// single retry after a CUDA error, and which outcome wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <softcard/controllo.hpp>

#include "cards/gpu.hpp"
#include "pow.hpp"
#include "support/gpu_finta.hpp"
#include "support/scheda_soft.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::EsitoRicerca;
using zelk::Modello;
using zelk::u128;
using zelk::gpu::Gpu;
using zelk_test::MessaggioLetto;

constexpr u128 MAX128 = ~u128{0};

// What one card does with its n-th batch (0-based): a status, and on success the nonces.
struct Risposta {
    int stato = 0;
    std::vector<u128> nonce;
    std::chrono::nanoseconds durata{0};  // how far the batch moves the clock
};

class Passata : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }

    // Cards 0..n-1 of a fake module; `risposta`(card, batch number) decides each batch.
    Gpu apri(int n, std::uint64_t lotto, std::optional<std::vector<std::int32_t>> elenco,
             std::function<Risposta(std::int32_t, std::size_t)> risposta) {
        auto a = zelk_test::ambiente_finto(orologio);
        a->modulo.conta_gpu = [n] { return n; };
        a->modulo.autoprova_dev = [](std::int32_t) { return 0; };
        a->modulo.cerca_buf_dev = [this, risposta](std::int32_t c, const std::uint8_t* m,
                                                   std::uint8_t* r) {
            const MessaggioLetto letto(m);
            std::size_t numero;
            {
                std::lock_guard<std::mutex> g(serratura);
                numero = lotti[c].size();
                lotti[c].push_back({letto.inizio, letto.conteggio});
            }
            const Risposta x = risposta(c, numero);
            orologio->avanza(x.durata);
            if (x.stato == 0) {
                zelk_test::scrivi_risposta(r, static_cast<std::uint32_t>(x.nonce.size()),
                                           static_cast<std::uint32_t>(x.nonce.size()),
                                           letto.conteggio, x.nonce);
            }
            return x.stato;
        };
        auto g = Gpu::nuova(lotto, std::move(elenco), a);
        return *std::move(g);
    }

    Modello modello(std::chrono::nanoseconds validita = 30s) const {
        Modello m;
        m.ricevuto = orologio->adesso();
        m.validita = validita;
        return m;
    }

    std::shared_ptr<zelk_test::OrologioFinto> orologio =
        std::make_shared<zelk_test::OrologioFinto>();
    std::mutex serratura;
    std::map<std::int32_t, std::vector<std::pair<u128, std::uint64_t>>> lotti;
};

std::string errore(const zelk::Esito<EsitoRicerca, std::string>& r) {
    return r ? "(ok)" : r.errore();
}

TEST_F(Passata, DueSchedeSiDividonoLaPassataSenzaRipetereNonce) {
    const u128 s = MAX128 - 250;  // the progression wraps past 2^128 - 1
    const std::uint64_t l = 100;
    // Card 3 (list position 1) hits in its third batch; card 0 (position 0) never does.
    const Gpu gpu = apri(4, l, std::vector<std::int32_t>{0, 3}, [&](std::int32_t c, std::size_t j) {
        if (c == 3 && j == 2) {
            // Hit only once card 0 has begun a batch, so that its share is seen whatever the
            // threads' timing (a card that starts after the hit rightly tries nothing).
            const auto fine = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < fine) {
                {
                    std::lock_guard<std::mutex> g(serratura);
                    if (!lotti[0].empty()) break;
                }
                std::this_thread::yield();
            }
            return Risposta{0, {s + 555}, {}};
        }
        return Risposta{};
    });
    const auto r = gpu.cerca(modello(), s);
    ASSERT_EQ(errore(r), "(ok)");
    const auto& e = *r;
    EXPECT_EQ(e.trovati, (std::vector<u128>{s + 555}));

    // Position 1 tried S + 100, S + 300, S + 500; position 0 a prefix of S, S + 200, ...
    ASSERT_EQ(lotti[3].size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_TRUE(lotti[3][j].first == s + l * (1 + 2 * j)) << j;
        EXPECT_EQ(lotti[3][j].second, l);
    }
    ASSERT_GE(lotti[0].size(), 1u);
    for (std::size_t j = 0; j < lotti[0].size(); ++j) {
        EXPECT_TRUE(lotti[0][j].first == s + l * 2 * j) << j;
    }
    EXPECT_EQ(e.tentativi, l * (lotti[0].size() + lotti[3].size()));
}

TEST_F(Passata, UnaPassataOltreIlMargineNonLanciaNulla) {
    const Gpu gpu = apri(2, 100, std::nullopt, [](std::int32_t, std::size_t) { return Risposta{}; });
    for (const auto validita : {1500ms, 1000ms}) {
        const auto r = gpu.cerca(modello(validita), 0);
        ASSERT_EQ(errore(r), "(ok)");
        EXPECT_TRUE(r->trovati.empty());
        EXPECT_EQ(r->tentativi, 0u);
    }
    EXPECT_TRUE(lotti.empty());

    // Two nanoseconds more let a card begin a batch only before any batch has ended (each
    // moves the shared clock 2 ns), so each card runs at most one, whatever the interleaving.
    const Gpu lenta = apri(2, 100, std::nullopt, [](std::int32_t, std::size_t) {
        return Risposta{0, {}, 2ns};
    });
    const auto r = lenta.cerca(modello(1500ms + 2ns), 0);
    ASSERT_EQ(errore(r), "(ok)");
    EXPECT_GE(lotti[0].size() + lotti[1].size(), 1u);
    EXPECT_LE(lotti[0].size() + lotti[1].size(), 2u);
}

TEST_F(Passata, UnErroreCudaVieneRipetutoUnaVoltaDopoLaPausa) {
    // 1700, then success with no nonce, then 1702, then a hit: two pauses, one each.
    const Gpu gpu = apri(1, 64, std::nullopt, [](std::int32_t, std::size_t j) {
        switch (j) {
            case 0: return Risposta{1700, {}, {}};
            case 1: return Risposta{};
            case 2: return Risposta{1702, {}, {}};
            default: return Risposta{0, {42}, {}};
        }
    });
    const auto r = gpu.cerca(modello(), 1000);
    ASSERT_EQ(errore(r), "(ok)");
    EXPECT_EQ(r->trovati, (std::vector<u128>{42}));
    EXPECT_EQ(orologio->pause(), (std::vector<std::chrono::nanoseconds>{3s, 3s}));
    // The retried batch is the same batch; then the card moves on.
    ASSERT_EQ(lotti[0].size(), 4u);
    EXPECT_TRUE(lotti[0][0].first == 1000 && lotti[0][1].first == 1000);
    EXPECT_TRUE(lotti[0][2].first == 1064 && lotti[0][3].first == 1064);
    EXPECT_EQ(r->tentativi, 128u);
}

TEST_F(Passata, UnSecondoErroreDopoLaPausaChiudeLaPassata) {
    const Gpu gpu = apri(2, 64, std::vector<std::int32_t>{1}, [](std::int32_t, std::size_t j) {
        return Risposta{j == 0 ? 1700 : 1002, {}, {}};
    });
    EXPECT_EQ(errore(gpu.cerca(modello(), 0)),
              "card 1: NVIDIA/CUDA out of memory; the card was reset");
    EXPECT_EQ(orologio->pause().size(), 1u);
    EXPECT_EQ(lotti[1].size(), 2u);
}

TEST_F(Passata, DopoLaPausaOltreIlMargineNonSiRegistraNulla) {
    // 4 s of lifetime: the pause of 3 s leaves less than the 1.5 s margin.
    const Gpu gpu = apri(1, 64, std::nullopt, [](std::int32_t, std::size_t) {
        return Risposta{1700, {}, {}};
    });
    const auto r = gpu.cerca(modello(4s), 0);
    ASSERT_EQ(errore(r), "(ok)");
    EXPECT_TRUE(r->trovati.empty());
    EXPECT_EQ(lotti[0].size(), 1u);
    EXPECT_EQ(orologio->pause().size(), 1u);
}

TEST_F(Passata, UnErroreCudaOltreIlMargineSiRegistraSenzaPausa) {
    // The failing batch itself took the template past its margin.
    const Gpu gpu = apri(1, 64, std::nullopt, [](std::int32_t, std::size_t) {
        return Risposta{1719, {}, 10s};
    });
    EXPECT_EQ(errore(gpu.cerca(modello(5s), 0)),
              "card 0: NVIDIA/CUDA runtime error 719; the card was reset");
    EXPECT_TRUE(orologio->pause().empty());
}

TEST_F(Passata, UnErroreDiMessaggioNonSiRipete) {
    const Gpu gpu = apri(4, 64, std::vector<std::int32_t>{3}, [](std::int32_t, std::size_t) {
        return Risposta{3, {}, {}};
    });
    EXPECT_EQ(errore(gpu.cerca(modello(), 0)), "card 3: card 3 cannot be selected");
    EXPECT_TRUE(orologio->pause().empty());
    EXPECT_EQ(lotti[3].size(), 1u);
}

TEST_F(Passata, UnNonceTrovatoVinceSullErroreDiUnAltraScheda) {
    for (const int guasto : {3, 1700}) {
        lotti.clear();
        // Card 0 fails at once (and again after the pause); card 1 finds in its second batch.
        const Gpu gpu = apri(2, 10, std::nullopt, [guasto](std::int32_t c, std::size_t j) {
            if (c == 0) return Risposta{guasto, {}, {}};
            return j == 1 ? Risposta{0, {77}, {}} : Risposta{};
        });
        const auto r = gpu.cerca(modello(), 0);
        ASSERT_EQ(errore(r), "(ok)") << guasto;
        EXPECT_EQ(r->trovati, (std::vector<u128>{77}));
        EXPECT_EQ(r->tentativi, 20u);
    }
}

TEST_F(Passata, SuDueSchedeSoftwareINonceTrovatiPassanoIlRicontrollo) {
    softcard::configura_schede({zelk_test::scheda(7, 5), zelk_test::scheda(8, 6)});
    auto g = Gpu::nuova(256, std::nullopt, zelk_test::ambiente_finto());
    ASSERT_TRUE(g.ok());
    const Gpu& gpu = *g;
    Modello m;
    for (std::size_t i = 0; i < 16; ++i) m.campi[i] = u128{0x5A5A5A5A} * (i + 3);
    m.target[31] = 0x01;  // about one hit in 256
    const u128 s = 0xABCDEF;
    const auto r = gpu.cerca(m, s);
    ASSERT_EQ(errore(r), "(ok)");
    const auto& e = *r;
    ASSERT_FALSE(e.trovati.empty());
    for (const u128 n : e.trovati) {
        EXPECT_TRUE(zelk::modello::sotto_il_target(
            zelk::pow::schema().digest(zelk::pow::campi_con_nonce(m.campi, 10, n)), m.target));
        // Every nonce lies in a batch of its card: S + 256 x (i + 2j).
        EXPECT_TRUE(n - s < u128{256} * 1000);
    }
    EXPECT_GE(e.tentativi, 1u);
}

extern "C" void nessuna_azione(int) {}

TEST(PausaReale, UnSegnaleNonAccorciaLaPausa) {
    // A handler without SA_RESTART: an interrupted sleep returns early unless it resumes.
    struct sigaction nuova {}, vecchia {};
    nuova.sa_handler = nessuna_azione;
    sigemptyset(&nuova.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &nuova, &vecchia), 0);
    const pthread_t dormiente = ::pthread_self();
    std::thread disturbo([dormiente] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(dormiente, SIGUSR1);
        }
    });
    const auto inizio = std::chrono::steady_clock::now();
    zelk::gpu::ambiente_reale()->pausa(200ms);
    const auto durata = std::chrono::steady_clock::now() - inizio;
    disturbo.join();
    ::sigaction(SIGUSR1, &vecchia, nullptr);
    EXPECT_GE(durata, 200ms);
}

}  // namespace
