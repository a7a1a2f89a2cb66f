// The mining loop's turn with a fake clock: fee window, failures, back-off, fail-over,
// stale templates and jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commissione.hpp"
#include "esadecimale.hpp"
#include "mining/ciclo.hpp"
#include "mining/invio.hpp"
#include "mining/primo_contatto.hpp"
#include "rilascio/umano.hpp"
#include "support/entro.hpp"
#include "support/pool_prova.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::Modello;
using zelk::Punta;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::StatisticheCondivise;
using zelk_worker::Ciclo;
using zelk_worker::Durata;
using zelk_worker::Identita;
using zelk_worker::Istante;
using zelk_worker::Raggiunto;
namespace cd = zelk_worker::cicla_detail;

std::shared_ptr<const Identita> identita(const std::string& endpoint,
                                         std::optional<std::string> coinbase) {
    return std::make_shared<const Identita>(
        Identita{std::move(coinbase), zelk::rpc::Nodo::nuovo(endpoint, "", "/")});
}

TEST(MiningCicla, FeeWindowIsTheLastThirtySecondsOfEverySixHundred) {
    const Istante o = Istante{} + 777s;
    struct Caso {
        Durata dopo;
        bool dentro;
    };
    for (const Caso c : {Caso{0s, false}, Caso{569s, false}, Caso{569999ms, false},
                         Caso{570s, true}, Caso{599999ms, true}, Caso{600s, false},
                         Caso{1169s, false}, Caso{1170s, true}}) {
        EXPECT_EQ(cd::in_finestra(o, o + c.dopo), c.dentro) << c.dopo.count();
    }
    // A clock that reads earlier than the origin counts as 0 s.
    EXPECT_FALSE(cd::in_finestra(o, o - 5s));
}

TEST(MiningCicla, BackOffByPhrase) {
    EXPECT_EQ(cd::pausa_dopo("node refused (-1): not ready"), 150ms);
    EXPECT_EQ(cd::pausa_dopo("x template y"), 150ms);
    EXPECT_EQ(cd::pausa_dopo("pool non ha lavoro"), 150ms);
    EXPECT_EQ(cd::pausa_dopo("build failed"), 150ms);
    EXPECT_EQ(cd::pausa_dopo("Not ready"), 3s);
    EXPECT_EQ(cd::pausa_dopo("network: connection refused"), 3s);
}

// A loop whose template requests, passes and reconnects are scripted.
struct Banco {
    Istante adesso = Istante{} + 10000s;
    std::vector<Durata> sonni;
    std::vector<std::string> righe;  // "OUT ", "ERR " or "STA " + text
    std::shared_ptr<StatisticheCondivise> statistiche = std::make_shared<StatisticheCondivise>();
    // Per request: a template or a failure text; an empty deque fails with "not ready".
    std::deque<zelk::Esito<Modello, std::string>> risposte;
    std::vector<const Identita*> chieste;
    std::optional<Punta> lettura;
    Durata durata_passata = 1s;
    std::size_t passate = 0;
    std::vector<std::string> bilanci;
    std::deque<std::optional<Raggiunto>> riconnessioni;
    std::size_t tentativi_riconnessione = 0;

    std::shared_ptr<const Identita> utente = identita("user:1", "o1user");
    std::shared_ptr<const Identita> fee = identita("fee:1", std::nullopt);

    zelk_worker::ServiziCiclo servizi() {
        zelk_worker::ServiziCiclo s;
        auto& p = s.passate;
        p.tempo = {[this] { return adesso; },
                   [this](Durata d) {
                       sonni.push_back(d);
                       adesso += d;
                   }};
        p.uscita = {[] { return std::string("09:00:00"); },
                    [this](const std::string& t) { righe.push_back("OUT " + t); },
                    [this](const std::string& t) { righe.push_back("ERR " + t); },
                    [this](const std::string& t) { righe.push_back("STA " + t); }};
        p.punta = [this] { return lettura; };
        p.cerca_cpu = [this](const Modello&, zelk::u128) {
            ++passate;
            adesso += durata_passata;
            zelk::EsitoRicerca e;
            e.durata = durata_passata;
            e.tentativi = 512;
            return e;
        };
        p.consegna = [](const std::shared_ptr<Lavoro>&, zelk::u128, std::uint64_t, bool) {};
        p.statistiche = statistiche;
        p.schema = &zelk::pow::schema();
        p.invio = true;
        s.chiedi_template = [this](const Identita& i) -> zelk::Esito<Modello, std::string> {
            chieste.push_back(&i);
            if (risposte.empty()) return std::string("node refused (-1): not ready");
            auto r = std::move(risposte.front());
            risposte.pop_front();
            if (r) r->ricevuto = adesso;
            return r;
        };
        s.umano = [](const std::string& t) { return zelk::rilascio::umano(t); };
        s.stampa_bilancio = [this](const Lavoro& l) { bilanci.push_back(l.id); };
        s.riconnetti = [this]() -> std::optional<Raggiunto> {
            ++tentativi_riconnessione;
            if (riconnessioni.empty()) return std::nullopt;
            auto r = riconnessioni.front();
            riconnessioni.pop_front();
            return r;
        };
        statistiche->valori.avvio = adesso;
        return s;
    }

    zelk_worker::RottaCommissione rotta(std::optional<Istante> origine) {
        return {"brenvale", fee, origine};
    }

    Ciclo ciclo(std::optional<Istante> origine) {
        return Ciclo(utente, rotta(origine), servizi(), 0);
    }

    static Modello modello(std::string id, Durata validita = 30s,
                           std::optional<std::uint64_t> altezza = std::nullopt) {
        Modello m;
        m.id = std::move(id);
        m.validita = validita;
        m.altezza = altezza;
        m.target.fill(0);  // nothing is ever found
        return m;
    }

    std::vector<std::string> prendi_righe() { return std::exchange(righe, {}); }
};

TEST(MiningCicla, FeeWindowSwitchesIdentityAtTurnStarts) {
    Banco b;
    const Istante o = b.adesso;
    Ciclo c = b.ciclo(o);
    const std::string entra = "OUT   [09:00:00] dev fee window (5%) on brenvale - 30 s";
    const std::string esce = "OUT   [09:00:00] mining for you again";
    struct Passo {
        Durata a;
        const Identita* chi;
        std::vector<std::string> righe;
    };
    const std::vector<Passo> passi = {
        {569s, b.utente.get(), {}},        {570s, b.fee.get(), {entra}},
        {599s, b.fee.get(), {}},           {600s, b.utente.get(), {esce}},
        {1169s, b.utente.get(), {}},       {1170s, b.fee.get(), {entra}},
    };
    for (const auto& p : passi) {
        b.adesso = o + p.a;
        c.turno();
        ASSERT_FALSE(b.chieste.empty());
        EXPECT_EQ(b.chieste.back(), p.chi) << p.a.count();
        EXPECT_EQ(c.corrente().get(), p.chi);
        std::vector<std::string> righe;
        for (auto& r : b.prendi_righe()) {
            if (r.rfind("OUT", 0) == 0) righe.push_back(r);
        }
        EXPECT_EQ(righe, p.righe) << p.a.count();
    }
}

TEST(MiningCicla, NoOriginMeansNoFeeWindowEver) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    for (Durata t : {570s, 590s, 1170s}) {
        b.adesso = Istante{} + 10000s + t;
        c.turno();
        EXPECT_EQ(b.chieste.back(), b.utente.get());
    }
    for (const auto& r : b.righe) EXPECT_EQ(r.find("dev fee"), std::string::npos);
}

TEST(MiningCicla, WindowEdgeTakesEffectAtTheNextTurnAfterLongPasses) {
    Banco b;
    const Istante o = b.adesso - 565s;
    Ciclo c = b.ciclo(o);
    b.durata_passata = 8s;
    b.risposte.push_back(Banco::modello("A", 30s));
    c.turno();  // starts at 565 s, passes run until 10 s after their start
    EXPECT_FALSE(c.in_finestra());
    EXPECT_GE(b.adesso - o, 573s);
    c.turno();
    EXPECT_TRUE(c.in_finestra());
    EXPECT_EQ(b.chieste.back(), b.fee.get());
}

TEST(MiningCicla, FailureStreakCountsOnceAndFailsOverEvery120Seconds) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    const Istante t0 = b.adesso;
    std::vector<Durata> tentativi;
    for (int i = 0; i < 100; ++i) {
        b.risposte.push_back(std::string("network: connection refused"));
        const std::size_t prima = b.tentativi_riconnessione;
        const Istante inizio = b.adesso;
        c.turno();
        if (b.tentativi_riconnessione != prima) tentativi.push_back(inizio - t0);
    }
    EXPECT_EQ(b.statistiche->valori.lavori_falliti, 1u);
    // A failure every 3 s: the first at or after 120 s is at 120 s, then 240 s.
    ASSERT_GE(tentativi.size(), 2u);
    EXPECT_EQ(tentativi[0], 120s);
    EXPECT_EQ(tentativi[1], 240s);
    EXPECT_DOUBLE_EQ(b.statistiche->valori.secondi_attesa, 300.0);
}

TEST(MiningCicla, FailOverDuringFeeWindowWaitsForTheWindowToClose) {
    Banco b;
    const Istante o = b.adesso - 455s;  // the window opens 115 s from now
    Ciclo c = b.ciclo(o);
    auto nuovo = zelk::rpc::Nodo::nuovo("backup:2", "", "/");
    b.riconnessioni.push_back(Raggiunto{nuovo, "backup:2"});
    // Fail without pause: 3 s back-off each.
    while (b.adesso - o < 578s) {
        b.risposte.push_back(std::string("network: down"));
        c.turno();
    }
    EXPECT_TRUE(c.in_finestra());
    EXPECT_EQ(b.tentativi_riconnessione, 1u);
    bool mosso = false;
    for (const auto& r : b.righe) mosso = mosso || r == "OUT   [09:00:00] pool moved: now mining on backup:2";
    EXPECT_TRUE(mosso);
    // The fee identity keeps mining; the loop's user identity is the new one.
    EXPECT_EQ(c.corrente().get(), b.fee.get());
    EXPECT_EQ(c.utente()->nodo, nuovo);
    EXPECT_EQ(c.utente()->coinbase, "o1user");
    b.adesso = o + 600s;
    c.turno();
    EXPECT_EQ(c.corrente(), c.utente());
    EXPECT_EQ(b.chieste.back(), c.utente().get());
}

TEST(MiningCicla, FailureLinesAreQuietForThirtySecondsAndForRepeats) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    auto prova = [&](const std::string& testo, Durata dopo) {
        b.adesso += dopo;
        b.risposte.push_back(testo);
        c.turno();
        auto r = b.prendi_righe();
        return r.empty() ? std::string() : r.front().substr(0, 3);
    };
    EXPECT_EQ(prova("network: a", 0s), "ERR");
    EXPECT_EQ(prova("network: a", 0s), "STA");
    EXPECT_EQ(prova("network: a", 0s), "STA");
    EXPECT_EQ(prova("network: b", 10s), "STA");  // different, but within 30 s of the line
    EXPECT_EQ(prova("network: c", 30s), "ERR");
    EXPECT_EQ(prova("network: c", 40s), "STA");  // the same text never prints again
    // A template ends the streak; the next failure is new but still within 30 s of none.
    b.risposte.push_back(Banco::modello("A", 1s));
    c.turno();
    b.prendi_righe();
    EXPECT_EQ(prova("network: c", 0s), "ERR");
    EXPECT_EQ(b.statistiche->valori.lavori_falliti, 2u);
}

TEST(MiningCicla, FailureLineTextUsesTheShortMessage) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    b.risposte.push_back(std::string("node refused (-5): template expired or replaced"));
    c.turno();
    EXPECT_EQ(b.righe,
              (std::vector<std::string>{
                  "ERR   [09:00:00] waiting for work: job expired - a new one is on the way"}));
    EXPECT_EQ(b.sonni, (std::vector<Durata>{150ms}));
}

TEST(MiningCicla, StaleTemplateIsNotMined) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    b.risposte.push_back(Banco::modello("S", 1500ms));
    c.turno();
    EXPECT_EQ(b.righe,
              (std::vector<std::string>{"STA   [09:00:00] waiting for fresh work (job S is stale)"}));
    EXPECT_EQ(b.sonni, (std::vector<Durata>{300ms}));
    EXPECT_EQ(b.passate, 0u);
    EXPECT_EQ(b.statistiche->valori.lavori_ricevuti, 0u);
    EXPECT_FALSE(c.lavoro());
    EXPECT_DOUBLE_EQ(b.statistiche->valori.secondi_attesa, 0.3);
}

TEST(MiningCicla, SameTemplateIdKeepsTheJob) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    b.risposte.push_back(Banco::modello("A", 30s, 77));
    b.risposte.push_back(Banco::modello("A", 30s, 78));
    c.turno();
    const auto primo = c.lavoro();
    c.turno();
    EXPECT_EQ(c.lavoro(), primo);
    EXPECT_EQ(c.generazione(), 1u);
    EXPECT_EQ(primo->generazione, 1u);
    EXPECT_EQ(b.statistiche->valori.lavori_ricevuti, 2u);
    std::size_t nuovi = 0;
    for (const auto& r : b.righe) nuovi += r.find("new job") != std::string::npos;
    EXPECT_EQ(nuovi, 1u);
    EXPECT_EQ(b.righe.front(), "OUT   [09:00:00] new job A  height 77  expires in 30s");
    // Each template ran its passes for 10 s, then counted as expired.
    EXPECT_EQ(b.statistiche->valori.lavori_scaduti, 2u);
}

TEST(MiningCicla, NewJobLineHeightAndSecondsLeft) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    // No tip reading and no height: "?"; 9.9 s left shows 9.
    b.risposte.push_back(Banco::modello("A", 9900ms));
    c.turno();
    EXPECT_EQ(b.righe.front(), "OUT   [09:00:00] new job A  height ?  expires in 9s");
    // The tip reading's height wins over the template's.
    b.righe.clear();
    b.lettura = Punta{500, std::nullopt};
    b.risposte.push_back(Banco::modello("B", 30s, 499));
    c.turno();
    EXPECT_EQ(b.righe.front(), "OUT   [09:00:00] new job B  height 500  expires in 30s");
    EXPECT_EQ(c.generazione(), 2u);
    EXPECT_EQ(c.lavoro()->generazione, 2u);
}

TEST(MiningCicla, ClosingAJobGivesItsSummaryOnlyWithNothingInFlight) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    b.risposte.push_back(Banco::modello("A"));
    b.risposte.push_back(Banco::modello("B"));
    b.risposte.push_back(Banco::modello("C"));
    c.turno();
    c.turno();  // closes A, nothing in flight
    EXPECT_EQ(b.bilanci, (std::vector<std::string>{"A"}));
    const auto b_lavoro = c.lavoro();
    b_lavoro->in_volo = 2;  // two shares still with the senders
    c.turno();              // closes B: the senders give its summary later
    EXPECT_EQ(b.bilanci, (std::vector<std::string>{"A"}));
    EXPECT_TRUE(b_lavoro->chiuso.load());
    EXPECT_FALSE(b_lavoro->bilancio_dato.load());
}

TEST(MiningCicla, JobsCarryTheIdentityOfTheirTemplateAcrossWindowEdges) {
    Banco b;
    const Istante o = b.adesso;
    Ciclo c = b.ciclo(o);
    // Each step: when the turn starts, the template id it gets, whose template it is, whether
    // a new job opens, and whether the job it replaced has its queued shares dropped.
    struct Passo {
        Durata a;
        const char* id;
        const Identita* chi;
        bool nuovo;
        bool sostituito;
    };
    const std::vector<Passo> passi = {
        {540s, "A", b.utente.get(), true, false},
        {550s, "B", b.utente.get(), true, true},   // same pool, newer template
        {560s, "B", b.utente.get(), false, false},
        {570s, "B", b.fee.get(), true, false},     // the same id from the fee pool is another job
        {580s, "F", b.fee.get(), true, true},
        {600s, "U", b.utente.get(), true, false},  // left at the window's end: still live
    };
    std::shared_ptr<Lavoro> prima;
    for (const auto& p : passi) {
        SCOPED_TRACE(p.a.count());
        b.adesso = o + p.a;
        b.risposte.push_back(Banco::modello(p.id));
        c.turno();
        ASSERT_TRUE(c.lavoro());
        EXPECT_EQ(c.lavoro()->id, p.id);
        EXPECT_EQ(c.lavoro()->destinazione.get(), p.chi);
        EXPECT_EQ(c.lavoro() != prima, p.nuovo);
        if (p.nuovo && prima) {
            EXPECT_TRUE(prima->chiuso.load());
            EXPECT_EQ(prima->sostituito.load(), p.sostituito);
        }
        prima = c.lavoro();
    }
}

TEST(MiningCicla, TipIdsOfTheWatchedEndpointDoNotSupersedeFeeTemplates) {
    Banco b;
    const Istante o = b.adesso - 570s;
    auto s = b.servizi();
    s.osservato = b.utente->nodo;  // the tip watcher polls the user's endpoint
    Ciclo c(b.utente, b.rotta(o), std::move(s), 0);
    b.lettura = Punta{100, "U9"};
    b.risposte.push_back(Banco::modello("F1"));
    c.turno();  // in the window: the fee pool's template is mined until its 10 s are up
    EXPECT_TRUE(c.in_finestra());
    EXPECT_EQ(b.passate, 10u);
    EXPECT_EQ(b.statistiche->valori.lavori_superati, 0u);
    EXPECT_EQ(b.statistiche->valori.lavori_scaduti, 1u);

    // Back on the watched endpoint, another template id there supersedes at once.
    b.adesso = o + 600s;
    b.risposte.push_back(Banco::modello("A"));
    c.turno();
    EXPECT_FALSE(c.in_finestra());
    EXPECT_EQ(b.passate, 10u);
    EXPECT_EQ(b.statistiche->valori.lavori_superati, 1u);
}

TEST(MiningCicla, WaitingTimeCoversRequestUpToThePasses) {
    Banco b;
    Ciclo c = b.ciclo(std::nullopt);
    b.durata_passata = 4s;
    b.risposte.push_back(Banco::modello("A"));
    c.turno();
    const auto v = b.statistiche->istantanea();
    EXPECT_DOUBLE_EQ(v.secondi_attesa, 0.0);
    EXPECT_DOUBLE_EQ(v.secondi_ricerca, 12.0);
    EXPECT_EQ(b.passate, 3u);
}

}  // namespace

namespace {

// The fee window end to end inside one process: real clients, real template requests and the
// real submit function, with the window brought forward by the fake clock.

using zelk_test::PoolProva;

TEST(MiningCiclaFinestra, FeeIdentityGetsTemplatesAndSharesDuringTheWindow) {
    PoolProva utente_pool, fee_pool;
    utente_pool.gestore(PoolProva::accogliente("U1"));
    fee_pool.gestore(PoolProva::accogliente("F1"));

    Istante adesso = Istante{} + 20000s;
    zelk::rpc::Regolazioni r;
    r.timeout = 3s;
    r.orologio = [&adesso] { return adesso; };
    const std::string fee(zelk_worker::INDIRIZZO_COMMISSIONE);
    const std::string coinbase = "o1useraddressxxxxxxxxxxxxxxx";

    auto utente = std::make_shared<const Identita>(Identita{
        coinbase, zelk_worker::client_con_regole(utente_pool.indirizzo(), "/", false, coinbase,
                                                 "rig", "", r)});
    auto fee_id = std::make_shared<const Identita>(Identita{
        std::nullopt, zelk_worker::client_con_regole(fee_pool.indirizzo(), "/zelk-rpc/", true, fee,
                                                     "rig", "", r)});
    auto invio = zelk_worker::funzione_invio("rig");

    std::vector<std::string> righe;
    auto statistiche = std::make_shared<StatisticheCondivise>();
    statistiche->valori.avvio = adesso;
    std::size_t accettate = 0;
    zelk_worker::ServiziCiclo s;
    s.passate.tempo = {[&] { return adesso; }, [&](Durata d) { adesso += d; }};
    s.passate.uscita = {[] { return std::string("t"); },
                        [&](const std::string& t) { righe.push_back(t); },
                        [&](const std::string& t) { righe.push_back(t); },
                        [](const std::string&) {}};
    s.passate.punta = [] { return std::optional<Punta>(); };
    s.passate.cerca_cpu = [&](const Modello&, zelk::u128 inizio) {
        adesso += 2s;
        zelk::EsitoRicerca e;
        e.trovati = {inizio};  // every digest meets the stand-ins' target
        e.durata = 2s;
        e.tentativi = 512;
        return e;
    };
    s.passate.consegna = [&](const std::shared_ptr<Lavoro>& l, zelk::u128 n, std::uint64_t v,
                             bool) {
        const auto esito = invio(*l, n, v);
        accettate += std::holds_alternative<zelk::spedizioniere::EsitoInvio::Accettato>(esito.valore);
    };
    s.passate.statistiche = statistiche;
    s.passate.schema = &zelk::pow::schema();
    s.chiedi_template = [](const Identita& i) -> zelk::Esito<Modello, std::string> {
        auto t = i.nodo->template_per(i.coinbase);
        if (t) return std::move(*t);
        return t.errore().testo();
    };
    s.umano = [](const std::string& t) { return zelk::rilascio::umano(t); };
    s.stampa_bilancio = [](const Lavoro&) {};

    const Istante origine = adesso - 569s;
    Ciclo c(utente, {"brenvale", fee_id, origine}, std::move(s), 0);

    c.turno();  // 569 s: the user's turn, 10 s of passes
    const auto su_utente = utente_pool.chiamate("submitBlock").size();
    EXPECT_EQ(su_utente, 5u);
    EXPECT_TRUE(fee_pool.chiamate().empty());

    c.turno();  // 579 s: the window
    EXPECT_TRUE(c.in_finestra());
    const auto t = fee_pool.chiamate("getBlockTemplate");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].token, fee + ".rig");
    EXPECT_EQ(t[0].parametri, zelk::json::Valore(zelk::json::Valore::Lista{""}));
    const auto quote = fee_pool.chiamate("submitBlock");
    ASSERT_EQ(quote.size(), 5u);
    for (const auto& q : quote) {
        const auto* l = q.parametri.come_lista();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->size(), 2u);  // job id and nonce only: the login carries the address
        EXPECT_EQ(*(*l)[0].come_testo(), "F1");
        EXPECT_EQ(q.token, fee + ".rig");
    }
    EXPECT_EQ(utente_pool.chiamate("submitBlock").size(), su_utente);

    adesso = origine + 600s;
    c.turno();
    EXPECT_FALSE(c.in_finestra());
    EXPECT_EQ(utente_pool.chiamate("submitBlock").size(), su_utente + 5);
    const auto ultima = utente_pool.chiamate("submitBlock").back();
    EXPECT_EQ(*ultima.parametri.come_lista()->at(0).come_testo(), "U1");
    EXPECT_EQ(*ultima.parametri.come_lista()->at(2).come_testo(), coinbase);
    EXPECT_EQ(accettate, 15u);

    std::vector<std::string> finestra;
    for (const auto& x : righe) {
        if (x.find("dev fee") != std::string::npos || x.find("for you") != std::string::npos) {
            finestra.push_back(x);
        }
    }
    EXPECT_EQ(finestra, (std::vector<std::string>{"  [t] dev fee window (5%) on brenvale - 30 s",
                                                  "  [t] mining for you again"}));
}

}  // namespace

namespace {

// Window edges with the real share sender: shares found just before an edge and still
// queued when it passes go to the pool whose template they were found on, with that
// template's payout address, and none is dropped.

using zelk_test::Chiamata;
using zelk_test::PoolProva;
using zelk::spedizioniere::Notizia;
using zelk::spedizioniere::Spedizioniere;

// Holds a stand-in pool's share replies while closed, so that its sender stays busy and the
// shares behind it stay queued.
struct Cancello {
    std::mutex m;
    std::condition_variable cv;
    bool aperto = true;

    void chiudi() {
        std::lock_guard<std::mutex> g(m);
        aperto = false;
    }
    void apri() {
        {
            std::lock_guard<std::mutex> g(m);
            aperto = true;
        }
        cv.notify_all();
    }
    PoolProva::Gestore davanti(PoolProva::Gestore gestore) {
        return [this, gestore](const Chiamata& c, const std::string& id) {
            if (c.metodo == "submitBlock") {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return aperto; });
            }
            return gestore(c, id);
        };
    }
};

// What the notification function heard, in order: "accepted N" or "summary ID".
struct Sentito {
    std::mutex m;
    std::vector<std::string> voci;
    std::vector<std::string> copia() {
        std::lock_guard<std::mutex> g(m);
        return voci;
    }
};

class MiningCiclaBordi : public ::testing::Test {
protected:
    Cancello cancello_utente, cancello_fee;  // outlive the pools whose handlers use them
    PoolProva utente_pool, fee_pool;
    const std::string fee = std::string(zelk_worker::INDIRIZZO_COMMISSIONE);
    const std::string coinbase = "o1useraddressxxxxxxxxxxxxxxx";
    Istante adesso = Istante{} + 30000s;
    std::shared_ptr<StatisticheCondivise> statistiche = std::make_shared<StatisticheCondivise>();
    std::shared_ptr<Sentito> sentito = std::make_shared<Sentito>();
    std::weak_ptr<int> sentinella;  // expires once the sender thread has let go
    std::shared_ptr<const Identita> utente, fee_id;
    std::optional<Spedizioniere> spedizioniere;
    std::vector<std::pair<std::string, zelk::u128>> consegnate;  // job id and nonce
    std::vector<std::shared_ptr<Lavoro>> lavori;
    std::optional<Ciclo> ciclo;
    Istante origine{};

    void SetUp() override {
        utente_pool.gestore(cancello_utente.davanti(PoolProva::accogliente("U1")));
        fee_pool.gestore(cancello_fee.davanti(PoolProva::accogliente("F1")));
        zelk::rpc::Regolazioni r;
        r.timeout = 10s;
        utente = std::make_shared<const Identita>(Identita{
            coinbase, zelk_worker::client_con_regole(utente_pool.indirizzo(), "/", false,
                                                     coinbase, "rig", "chiave", r)});
        fee_id = std::make_shared<const Identita>(Identita{
            std::nullopt, zelk_worker::client_con_regole(fee_pool.indirizzo(), "/zelk-rpc/", true,
                                                         fee, "rig", "", r)});

        // One sender thread: held at a closed gate, every later share waits in the queue.
        auto guardia = std::make_shared<int>(0);
        sentinella = guardia;
        spedizioniere.emplace(Spedizioniere::nuovo(
            1, zelk_worker::funzione_invio("rig"),
            [s = sentito, guardia](Notizia n) {
                std::string voce;
                if (auto* a = std::get_if<Notizia::Accettata>(&n.valore)) {
                    voce = "accepted " + zelk::esadecimale_0x(a->nonce);
                } else if (auto* b = std::get_if<Notizia::Bilancio>(&n.valore)) {
                    voce = "summary " + b->lavoro->id + " " +
                           std::to_string(b->lavoro->accettate.load());
                } else {
                    voce = "other";
                }
                std::lock_guard<std::mutex> g(s->m);
                s->voci.push_back(voce);
            },
            statistiche));

        zelk_worker::ServiziCiclo s;
        s.passate.tempo = {[this] { return adesso; }, [this](Durata d) { adesso += d; }};
        s.passate.uscita = {[] { return std::string("t"); }, [](const std::string&) {},
                            [](const std::string&) {}, [](const std::string&) {}};
        s.passate.punta = [] { return std::optional<Punta>(); };
        s.passate.cerca_cpu = [this](const Modello&, zelk::u128 inizio) {
            adesso += 2s;
            zelk::EsitoRicerca e;
            e.trovati = {inizio};  // every digest meets the stand-ins' target
            e.durata = 2s;
            e.tentativi = 512;
            return e;
        };
        s.passate.consegna = [this](const std::shared_ptr<Lavoro>& l, zelk::u128 n,
                                    std::uint64_t v, bool segnala) {
            consegnate.emplace_back(l->id, n);
            if (lavori.empty() || lavori.back() != l) lavori.push_back(l);
            spedizioniere->consegna(l, n, v, segnala);
        };
        s.passate.statistiche = statistiche;
        s.passate.schema = &zelk::pow::schema();
        s.chiedi_template = [this](const Identita& i) -> zelk::Esito<Modello, std::string> {
            auto t = i.nodo->template_per(i.coinbase);
            if (!t) return t.errore().testo();
            t->ricevuto = adesso;  // on the loop's clock
            return std::move(*t);
        };
        s.umano = [](const std::string& t) { return zelk::rilascio::umano(t); };
        s.stampa_bilancio = [](const Lavoro&) {};
        statistiche->valori.avvio = adesso;
        origine = adesso - 565s;
        ciclo.emplace(utente, zelk_worker::RottaCommissione{"brenvale", fee_id, origine},
                      std::move(s), 0);
    }

    void TearDown() override {
        cancello_utente.apri();
        cancello_fee.apri();
        ciclo.reset();
        spedizioniere.reset();
        lavori.clear();
        EXPECT_TRUE(zelk_test::entro([&] { return sentinella.expired(); }))
            << "sender thread still running";
    }

    // Every share handed over so far has been submitted or dropped.
    bool tutto_finito() const {
        for (const auto& l : lavori) {
            if (l->in_volo.load() != 0) return false;
        }
        return true;
    }

    // The job id, payout address (or "-") and token of every share a pool was sent.
    static std::vector<std::string> quote(const PoolProva& p) {
        std::vector<std::string> v;
        for (const auto& c : p.chiamate("submitBlock")) {
            const auto& l = *c.parametri.come_lista();
            v.push_back(*l.at(0).come_testo() + " " +
                        (l.size() > 2 ? *l[2].come_testo() : std::string("-")) + " " + c.token);
        }
        return v;
    }

    // The notifications expected for these shares in order, then the job's summary.
    std::vector<std::string> accettate_e_bilancio(const std::string& id, std::size_t da,
                                                  std::size_t quante) const {
        std::vector<std::string> v;
        for (std::size_t i = da; i < da + quante; ++i) {
            v.push_back("accepted " + zelk::esadecimale_0x(consegnate.at(i).second));
        }
        v.push_back("summary " + id + " " + std::to_string(quante));
        return v;
    }
};

TEST_F(MiningCiclaBordi, SharesQueuedWhenTheWindowOpensGoToTheUsersPool) {
    cancello_utente.chiudi();
    ciclo->turno();  // 565 s: the user's template, five shares held at the user's pool
    EXPECT_FALSE(ciclo->in_finestra());
    ASSERT_EQ(consegnate.size(), 5u);
    ASSERT_TRUE(utente_pool.attendi([&] { return utente_pool.chiamate("submitBlock").size() == 1; }));

    ciclo->turno();  // 575 s: the window opens on the fee pool's template
    EXPECT_TRUE(ciclo->in_finestra());
    ASSERT_EQ(consegnate.size(), 10u);
    ASSERT_EQ(lavori.size(), 2u);
    EXPECT_TRUE(lavori[0]->chiuso.load());

    cancello_utente.apri();
    ASSERT_TRUE(zelk_test::entro([&] { return tutto_finito(); }));
    const std::string da_utente = "U1 " + coinbase + " chiave";
    const std::string da_fee = "F1 - " + fee + ".rig";
    EXPECT_EQ(quote(utente_pool), std::vector<std::string>(5, da_utente));
    EXPECT_EQ(quote(fee_pool), std::vector<std::string>(5, da_fee));
    EXPECT_EQ(statistiche->istantanea().scartate, 0u);
    EXPECT_EQ(statistiche->istantanea().accettate, 10u);

    // The user's job is summarised once, by the sender, after its five shares' reports.
    auto atteso = accettate_e_bilancio("U1", 0, 5);
    for (std::size_t i = 5; i < 10; ++i) {
        atteso.push_back("accepted " + zelk::esadecimale_0x(consegnate[i].second));
    }
    ASSERT_TRUE(zelk_test::entro([&] { return sentito->copia().size() >= atteso.size(); }));
    EXPECT_EQ(sentito->copia(), atteso);
}

TEST_F(MiningCiclaBordi, SharesQueuedWhenTheWindowClosesGoToTheFeePool) {
    adesso = origine + 588s;
    cancello_fee.chiudi();
    ciclo->turno();  // 588 s: the fee pool's template, shares up to 598 s held there
    EXPECT_TRUE(ciclo->in_finestra());
    ASSERT_EQ(consegnate.size(), 5u);
    ASSERT_TRUE(fee_pool.attendi([&] { return fee_pool.chiamate("submitBlock").size() == 1; }));

    utente_pool.gestore(cancello_utente.davanti(PoolProva::accogliente("F1")));
    ciclo->turno();  // 598 s: still the window, the same job goes on
    EXPECT_TRUE(ciclo->in_finestra());
    ciclo->turno();  // 608 s: the user's pool, whose template happens to carry the same id
    EXPECT_FALSE(ciclo->in_finestra());
    ASSERT_EQ(consegnate.size(), 15u);
    ASSERT_EQ(lavori.size(), 2u);  // the same id from another pool is another job
    EXPECT_EQ(lavori[0]->destinazione, fee_id);
    EXPECT_EQ(lavori[1]->destinazione, utente);
    EXPECT_TRUE(lavori[0]->chiuso.load());

    cancello_fee.apri();
    ASSERT_TRUE(zelk_test::entro([&] { return tutto_finito(); }));
    EXPECT_EQ(quote(fee_pool), std::vector<std::string>(10, "F1 - " + fee + ".rig"));
    EXPECT_EQ(quote(utente_pool), std::vector<std::string>(5, "F1 " + coinbase + " chiave"));
    EXPECT_EQ(statistiche->istantanea().scartate, 0u);

    auto atteso = accettate_e_bilancio("F1", 0, 10);
    for (std::size_t i = 10; i < 15; ++i) {
        atteso.push_back("accepted " + zelk::esadecimale_0x(consegnate[i].second));
    }
    ASSERT_TRUE(zelk_test::entro([&] { return sentito->copia().size() >= atteso.size(); }));
    EXPECT_EQ(sentito->copia(), atteso);
}

}  // namespace
