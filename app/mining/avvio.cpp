/*
 * Runs mining start-up as a fixed sequence of steps on one Avvio object. Each step either fills
 * fields that later steps read or returns an exit code that ends start-up. Option values are
 * checked first. Then the pool is chosen and announced, and the payout address, key and dry-run
 * flag are read. Cards are opened when --gpu is given, after which the payout address is required,
 * the user's pool is contacted with retries, and the fee route is verified. Only when every step
 * passes does consegna build the loop's inputs and reconnect function and enter the loop, whether
 * injected or real.
 */
#include "mining/avvio.hpp"

#include <iostream>
#include <ostream>

#include "cards/gpu.hpp"
#include "commissione.hpp"
#include "mining/cicla.hpp"
#include "mining/primo_contatto.hpp"
#include "mining/rotta_commissione.hpp"
#include "mining/valori_richiesta.hpp"
#include "numeri.hpp"
#include "utf8.hpp"

namespace zelk_worker {

namespace {

using zelk::gpu::BACKEND;

// Pads on the right with blanks to `larghezza` bytes.
std::string a_sinistra(std::string_view testo, std::size_t larghezza) {
    std::string t(testo);
    // A text as long as or longer than `larghezza` comes back whole, never cut; for example "abc"
    // at 10 gains 7 blanks.
    if (t.size() < larghezza) t.append(larghezza - t.size(), ' ');
    return t;
}

std::string unisci(const std::vector<std::int32_t>& numeri) {
    std::string t;
    for (std::size_t i = 0; i < numeri.size(); ++i) {
        // The separator goes only between items: {0, 2} gives "0, 2", and an empty list gives an
        // empty string.
        if (i) t += ", ";
        t += std::to_string(numeri[i]);
    }
    return t;
}

}  // namespace

// Copies every text of the entry into owned strings and keeps a pointer back to the entry itself,
// so that entry must outlive the returned PoolUtente.
PoolUtente pool_da_incorporato(const PoolIncorporato& p) {
    PoolUtente u;
    u.nome = std::string(p.nome);
    u.indirizzo = std::string(p.indirizzo);
    for (const auto& a : p.alternativi) u.alternativi.emplace_back(a);
    u.percorso = std::string(p.percorso);
    u.pagina = std::string(p.pagina);
    u.commissione = std::string(p.commissione);
    u.incorporato = &p;
    u.usa_login = p.usa_login;
    return u;
}

PoolUtente pool_da_scelta(const zelk::rilascio::SceltaPool& scelta) {
    // A built-in choice is converted whole; a custom endpoint supplies only address and path,
    // leaving page and fee empty for the header's fall-back wording.
    if (const auto* i = scelta.incorporato()) return pool_da_incorporato(*i->pool);
    const auto& p = *scelta.personalizzato();
    PoolUtente u;
    u.nome = "custom endpoint";
    u.indirizzo = p.endpoint;
    u.percorso = p.percorso;
    return u;
}

bool indirizzo_valido(std::string_view indirizzo) {
    // Checks only length and prefix; for example "o1" followed by 20 more characters passes.
    return indirizzo.size() >= 22 && indirizzo.substr(0, 2) == "o1";
}

std::vector<std::int32_t> elenco_schede(std::string_view testo) {
    std::vector<std::int32_t> numeri;
    std::size_t da = 0;
    // Walks the text piece by piece between commas, with the last piece running to the end; for
    // example " 0, x,2" yields pieces " 0", " x" and "2", giving {0, 2} with the unreadable piece
    // dropped.
    for (;;) {
        const std::size_t virgola = testo.find(',', da);
        const std::string_view pezzo =
            testo.substr(da, virgola == std::string_view::npos ? std::string_view::npos
                                                               : virgola - da);
        // Trimming is applied only to valid UTF-8; an invalid piece goes to the integer parse as
        // it stands.
        const std::string_view pulito =
            zelk::utf8::valido(pezzo) ? zelk::utf8::taglia(pezzo) : std::string_view(pezzo);
        if (auto n = zelk::intero_i32(pulito)) numeri.push_back(*n);
        if (virgola == std::string_view::npos) break;
        da = virgola + 1;
    }
    return numeri;
}

zelk::Esito<Schede, std::string> apri_schede_reali(
    std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> elenco) {
    // The opened Gpu is moved into a shared pointer captured by the search closure, so the cards
    // stay open as long as any copy of that search function lives.
    auto aperte = zelk::gpu::Gpu::nuova(lotto, std::move(elenco));
    if (!aperte) return std::move(aperte).errore();
    auto gpu = std::make_shared<const zelk::gpu::Gpu>(*std::move(aperte));
    return Schede{gpu->schede(), [gpu](const zelk::Modello& modello, u128 inizio) {
                      return gpu->cerca(modello, inizio);
                  }};
}

namespace {

// The start-up steps in order, with what each finds out for the later ones. A step that
// ends start-up has written its lines and gives the exit code.
struct Avvio {
    // out and err are declared after ambiente, so they read the moved-in environment; moving
    // ambiente below them would read it before it is set. worker refers into preparazione, which
    // must outlive the Avvio.
    Avvio(const Argomenti& argomenti_, const Preparazione& preparazione_,
          AmbienteAvvio ambiente_)
        : argomenti(argomenti_),
          preparazione(preparazione_),
          ambiente(std::move(ambiente_)),
          out(ambiente.out ? *ambiente.out : std::cout),
          err(ambiente.err ? *ambiente.err : std::cerr),
          worker(preparazione.nome_worker) {}

    // Each step returns an exit code to stop start-up or nullopt to go on; avvia_mining calls them
    // in this order.
    std::optional<int> valori_inviabili();
    std::optional<int> scegli_pool();
    std::optional<int> leggi_pagamento();
    std::optional<int> apri_schede_chieste();
    std::optional<int> esigi_coinbase();
    std::optional<int> primo_contatto();
    std::optional<int> verifica_rotta();
    [[nodiscard]] int consegna(const zelk::pow::Schema& schema);

    const Argomenti& argomenti;
    const Preparazione& preparazione;
    AmbienteAvvio ambiente;
    std::ostream& out;
    std::ostream& err;
    const std::string& worker;

    // Shared, so the reconnect function built in consegna can keep the pool after Avvio is gone.
    std::shared_ptr<const PoolUtente> pool;
    std::optional<std::string> coinbase;
    std::string chiave;
    // Turned off by --dry-run or --a-vuoto and handed to the loop unchanged.
    bool invio = true;
    std::optional<Schede> schede;
    std::optional<std::string> pagamento;  // the payout parameter of template requests
    // Set by primo_contatto. first is handed to the loop; second is the address that answered,
    // compared with the pool's main address.
    std::optional<Raggiunto> raggiunto;
    std::optional<RottaCommissione> rotta;
};

// Values that go into every request, fee-route requests included: checked before any.
std::optional<int> Avvio::valori_inviabili() {
    // Runs before any line is printed or request sent, so a value that cannot be sent ends
    // start-up with 2 and no header.
    if (const auto rifiuto = valore_non_inviabile(argomenti, preparazione.nome_worker)) {
        err << *rifiuto << std::flush;
        return 2;
    }
    return std::nullopt;
}

// Pool, and the header lines that say where and at what fees the user mines.
std::optional<int> Avvio::scegli_pool() {
    // Without --pool, the first built-in pool is used.
    const std::string valore_pool =
        valore_opzione(argomenti, "--pool").value_or(std::string(
            zelk::rilascio::POOL_INCORPORATI.front().nome));
    const auto scelta = zelk::rilascio::seleziona_pool(valore_pool);
    if (!scelta) {
        // Echoed on one line each, whatever the value holds.
        err << "  invalid pool: " << zelk::utf8::visibile(valore_pool) << "\n  "
            << zelk::utf8::visibile(scelta.errore())
            << "\n  Available pools:\n";
        // Lists every built-in pool with its name padded to 10 columns, followed by the two custom
        // forms.
        for (const auto& p : zelk::rilascio::POOL_INCORPORATI) {
            err << "    --pool " << a_sinistra(p.nome, 10) << " " << p.pagina << "   (pool fee "
                << p.commissione << ")\n";
        }
        err << "    --pool http://host:port[/path]\n    --pool host:port\n" << std::flush;
        return 2;
    }
    pool = std::make_shared<const PoolUtente>(pool_da_scelta(*scelta));

    out << "  pool                : " << pool->nome << " (http://" << pool->indirizzo
        << pool->percorso << ")\n"
        << "  statistics          : "
        << pool->pagina.value_or("provided by the custom endpoint") << "\n"
        << "  pool fee            : " << pool->commissione.value_or("set by the custom endpoint")
        << "\n"
        << "  miner fee           : " << PERCENTUALE_COMMISSIONE << "% scheduled window ("
        << FINESTRA_COMMISSIONE << " s / " << CICLO_COMMISSIONE << " s)\n"
        << "  miner fee payout    : " << INDIRIZZO_COMMISSIONE << "\n\n";
    return std::nullopt;
}

// Payout address (a missing one stops start-up only after the cards), key and dry run.
std::optional<int> Avvio::leggi_pagamento() {
    coinbase = valore_opzione(argomenti, "--coinbase");
    if (coinbase && !indirizzo_valido(*coinbase)) {
        // Standard output is flushed before the error, so header lines already written appear
        // ahead of it when both streams share a terminal.
        out << std::flush;
        err << "  --coinbase does not look like a Lunveth address: " << *coinbase
            << "\n  Addresses are bech32m and start with o1.\n"
            << std::flush;
        return 2;
    }
    if (coinbase) {
        out << "  payout at the pool  : " << *coinbase << "\n\n";
    } else {
        out << "  payout: whatever is configured IN THE NODE (no --coinbase)\n\n";
    }

    // Key and dry run.
    chiave = valore_opzione(argomenti, "--key").value_or("");
    invio = !presente(argomenti, {"--dry-run", "--a-vuoto"});
    if (!invio) out << "  DRY RUN: searching and measuring, nothing is sent to the node.\n\n";
    return std::nullopt;
}

// Cards: opened and self-tested for --gpu, with no fall-back to the CPU when they fail.
std::optional<int> Avvio::apri_schede_chieste() {
    if (presente(argomenti, "--gpu")) {
        std::optional<std::uint64_t> lotto;
        // English and Italian spellings are both accepted for the batch size and the device list.
        if (auto v = valore_opzione(argomenti, "--batch-size", "--lotto")) lotto = zelk::decimale_u64(*v);
        std::optional<std::vector<std::int32_t>> elenco;
        if (auto v = valore_opzione(argomenti, "--devices", "--schede")) elenco = elenco_schede(*v);
        // Goes through ambiente so that a test can inject its own opener in place of real cards.
        auto aperte = ambiente.apri_schede(lotto, std::move(elenco));
        if (!aperte) {
            out << std::flush;
            err << "  --gpu asked for but not usable: " << aperte.errore()
                << "\n  I will not fall back to the CPU on my own: drop --gpu if that is what "
                   "you want.\n"
                << std::flush;
            return 2;
        }
        schede = *std::move(aperte);
        out << "  GPU                 : " << schede->numeri.size() << " card(s) ("
            << unisci(schede->numeri) << ") - " << BACKEND
            << " - mining on all selected cards\n"
            << "  hardware test       : GF(2^128), 16384000 pairs tested and passed\n\n";
    } else {
        out << "  GPU support (" << BACKEND << ") is compiled in. Use --gpu to turn it on.\n\n";
    }
    // Flushed so the header is on screen before first contact, which may sleep between retries.
    out << std::flush;
    return std::nullopt;
}

// The payout address is required from here on; a pool that takes it as its login gets it
// in the token instead of as a parameter.
std::optional<int> Avvio::esigi_coinbase() {
    if (!coinbase) {
        err << "  --coinbase is required: it is the address that gets paid.\n"
               "  Example: --coinbase o1yourZELKaddress\n"
            << std::flush;
        return 2;
    }
    // For a login pool the payout parameter stays empty, while the address still goes to first
    // contact and to reconnects; for example usa_login true gives pagamento nullopt.
    pagamento = pool->usa_login ? std::nullopt : std::optional<std::string>(*coinbase);
    return std::nullopt;
}

// First contact: waits 3, 6, 12, 24, 30 ... s while every endpoint fails transiently, and
// stops with 4 as soon as one refuses.
std::optional<int> Avvio::primo_contatto() {
    // attesa starts at 3 and grows through prossima_attesa; the loop has no attempt limit, so only
    // a success or a refusal leaves it.
    for (std::uint64_t attesa = 3;; attesa = prossima_attesa(attesa)) {
        auto r = primo_che_risponde_utente(*pool, *coinbase, pagamento, worker, chiave,
                                           ambiente.regolazioni);
        if (r) {
            raggiunto = std::move(*r);
            break;
        }
        const auto& fallimenti = r.errore();
        bool definitivo = false;
        // One non-transient failure among the endpoints is enough to stop; for example failures
        // {transient, refused} stop with 4, while all-transient failures wait and retry.
        for (const auto& f : fallimenti) definitivo = definitivo || !f.transitorio;
        if (definitivo) {
            err << "\n  STOPPED: the " << pool->nome << " pool refused the startup request.\n";
            for (const auto& f : fallimenti) err << "    " << f.messaggio << "\n";
            err << "\n  This is not a temporary connection failure; check the payout address "
                   "or configuration.\n"
                << std::flush;
            return 4;
        }
        err << "\n  WAITING: cannot reach the " << pool->nome << " pool yet; retrying in "
            << attesa << " s.\n";
        for (const auto& f : fallimenti) err << "    " << f.messaggio << "\n";
        err << std::flush;
        // Sleeps through ambiente.tempo, so a fake clock can skip the wait.
        ambiente.tempo.dormi(std::chrono::seconds(attesa));
    }
    // raggiunto is always set here, because the loop is left only through the break that stores
    // it.
    if (raggiunto->second != pool->indirizzo) {
        out << "  pool address       : " << raggiunto->second << "   (fallback: "
            << pool->indirizzo << " did not answer)\n"
            << std::flush;
    }
    return std::nullopt;
}

// Developer-fee route.
std::optional<int> Avvio::verifica_rotta() {
    const std::span<const PoolIncorporato> tabella =
        ambiente.pool_commissione.empty()
            ? std::span<const PoolIncorporato>(zelk::rilascio::POOL_INCORPORATI)
            : ambiente.pool_commissione;
    // verifica_commissione writes its own lines to out and err; its exit code is passed straight
    // back when the route cannot be used.
    auto r = verifica_commissione(*pool, worker, chiave, tabella, out, err, ambiente.tempo,
                                  ambiente.regolazioni);
    if (!r) return r.errore();
    rotta = std::move(*r);
    return std::nullopt;
}

// The closing header lines, then the mining loop with everything start-up found.
int Avvio::consegna(const zelk::pow::Schema& schema) {
    out << "\n  status              : begin mining...\n  +" << std::string(68, '-') << "+\n\n"
        << std::flush;

    // The reconnect function keeps its own copies and a shared reference to the pool.
    FunzioneRiconnessione riconnetti = [pool = pool, indirizzo = *coinbase, worker = worker,
                                        chiave = chiave, pagamento = pagamento,
                                        regolazioni = ambiente.regolazioni]()
        -> std::optional<Raggiunto> {
        // Each reconnect repeats first contact once with the values captured at start-up, without
        // waits between tries; a failure gives nullopt to the loop.
        auto r = primo_che_risponde_utente(*pool, indirizzo, pagamento, worker, chiave,
                                           regolazioni);
        if (!r) return std::nullopt;
        return std::move(*r);
    };

    // The values are given by position and must follow IngressiCiclo's field order. raggiunto,
    // schede and rotta are moved out, so consegna can run only once.
    IngressiCiclo ingressi{
        std::move(raggiunto->first),
        &schema,
        preparazione.fili,
        invio,
        pagamento,
        std::move(schede),
        preparazione.in_volo,
        worker,
        std::move(*rotta),
        std::move(riconnetti),
    };
    if (ambiente.cicla) {
        ambiente.cicla(std::move(ingressi));
        return 0;
    }
    // cicla turns forever, so control does not come back here.
    cicla(std::move(ingressi));
}

}  // namespace

// Stops at the first step that yields a code; for example a malformed --coinbase returns 2 after
// the pool header is printed but before any card is opened.
int avvia_mining(const Argomenti& argomenti, const Preparazione& preparazione,
                 const zelk::pow::Schema& schema, AmbienteAvvio ambiente) {
    Avvio avvio(argomenti, preparazione, std::move(ambiente));
    if (const auto codice = avvio.valori_inviabili()) return *codice;
    if (const auto codice = avvio.scegli_pool()) return *codice;
    if (const auto codice = avvio.leggi_pagamento()) return *codice;
    if (const auto codice = avvio.apri_schede_chieste()) return *codice;
    if (const auto codice = avvio.esigi_coinbase()) return *codice;
    if (const auto codice = avvio.primo_contatto()) return *codice;
    if (const auto codice = avvio.verifica_rotta()) return *codice;
    return avvio.consegna(schema);
}

}  // namespace zelk_worker
