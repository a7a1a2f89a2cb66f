/*
 * Finds a route for the developer fee. It orders the built-in pools as candidates, tries each
 * candidate's endpoints for a template addressed to the fee address, and returns the first client
 * that answers together with the instant it was confirmed. Failures from every candidate are
 * collected in each pass. If some candidate failed only transiently, the whole pass is repeated
 * after a growing wait; otherwise a STOPPED report is written and exit code 3 is returned.
 */
#include "mining/rotta_commissione.hpp"

#include <ostream>

#include "commissione.hpp"
#include "mining/primo_contatto.hpp"

namespace zelk_worker {

std::vector<const PoolIncorporato*> candidati_commissione(const PoolUtente& pool,
                                                          std::span<const PoolIncorporato> tabella) {
    std::vector<const PoolIncorporato*> candidati;
    // The user's built-in pool, if there is one, goes first. The loop then skips it by name so it
    // is not tried twice.
    if (pool.incorporato) candidati.push_back(pool.incorporato);
    for (const auto& p : tabella) {
        if (!pool.incorporato || p.nome != pool.incorporato->nome) candidati.push_back(&p);
    }
    return candidati;
}

namespace {

// One candidate's endpoints, primary first, until one gives a template for the fee address
// (the "dev fee" row goes to `out`); each endpoint that does not is added to `fallimenti`.
std::optional<RottaCommissione> prova_candidato(const PoolIncorporato& candidato,
                                                const PoolUtente& pool, std::string_view worker,
                                                std::string_view chiave, std::ostream& out,
                                                const Tempo& tempo,
                                                const zelk::rpc::Regolazioni& regolazioni,
                                                std::vector<FallimentoAvvio>& fallimenti) {
    // A pool that takes the payout address as its login gets no separate payout parameter, because
    // the fee address already travels as its token. Every other pool gets the fee address as the
    // template's payout.
    const std::optional<std::string> pagamento =
        candidato.usa_login ? std::nullopt : std::optional<std::string>(INDIRIZZO_COMMISSIONE);
    // The user's key is a credential for the pool it was given for: only the built-in
    // pool the user chose may see it, never the other one nor any pool when the user
    // mines on a custom endpoint.
    const std::string_view chiave_qui = &candidato == pool.incorporato ? chiave : "";
    std::vector<std::string> endpoint{std::string(candidato.indirizzo)};
    for (const auto& a : candidato.alternativi) endpoint.emplace_back(a);

    for (const std::string& e : endpoint) {
        auto nodo = client_con_regole(e, candidato.percorso, candidato.usa_login,
                                      INDIRIZZO_COMMISSIONE, worker, chiave_qui, regolazioni);
        auto r = nodo->template_per(pagamento);
        if (r) {
            out << "  dev fee            : OK, deliverable on " << candidato.nome << "\n"
                << std::flush;
            RottaCommissione rotta;
            // The fee window is counted from the moment this endpoint answered.
            rotta.origine = tempo.adesso();
            rotta.nome_pool = std::string(candidato.nome);
            rotta.identita =
                std::make_shared<const Identita>(Identita{pagamento, std::move(nodo)});
            return rotta;
        }
        fallimenti.push_back(fallimento_da(e, r.errore()));
    }
    return std::nullopt;
}

void ferma(const std::vector<std::string>& messaggi, std::ostream& err) {
    err << "\n  STOPPED: the " << PERCENTUALE_COMMISSIONE
        << "% dev fee cannot be delivered to any pool.\n";
    for (const auto& m : messaggi) err << "    " << m << "\n";
    err << "\n  This build mines only where it can also pay its own fee, so it\n"
           "  never runs while showing you something different from what it does.\n"
           "  Check the payout/configuration, or wait for an updated release.\n"
        << std::flush;
}

}  // namespace

zelk::Esito<RottaCommissione, int> verifica_commissione(
    const PoolUtente& pool, std::string_view worker, std::string_view chiave,
    std::span<const PoolIncorporato> tabella, std::ostream& out, std::ostream& err,
    const Tempo& tempo, const zelk::rpc::Regolazioni& regolazioni) {
    // The wait goes 3, 6, 12, 24 and then 30 on every later pass, because prossima_attesa(24)
    // doubles to 48, which exceeds 29. The loop exits only through a return.
    for (std::uint64_t attesa = 3;; attesa = prossima_attesa(attesa)) {
        std::vector<std::string> messaggi;
        bool riprova = false;
        for (const PoolIncorporato* candidato : candidati_commissione(pool, tabella)) {
            std::vector<FallimentoAvvio> fallimenti;
            if (auto rotta = prova_candidato(*candidato, pool, worker, chiave, out, tempo,
                                             regolazioni, fallimenti)) {
                return std::move(*rotta);
            }
            // A candidate reaches here only after all of its endpoints failed, so its list is
            // never empty. One candidate whose every failure is transient is enough to make the
            // whole pass worth repeating.
            bool solo_transitori = true;
            for (const auto& f : fallimenti) solo_transitori = solo_transitori && f.transitorio;
            riprova = riprova || solo_transitori;
            for (const auto& f : fallimenti) {
                messaggi.push_back(std::string(candidato->nome) + ": " + f.messaggio);
            }
        }
        // When no candidate failed only transiently, waiting cannot help, so every collected
        // message is reported and the run ends with code 3.
        if (!riprova) {
            ferma(messaggi, err);
            return 3;
        }
        err << "\n  WAITING: the dev fee route is temporarily unavailable; retrying in " << attesa
            << " s.\n";
        for (const auto& m : messaggi) err << "    " << m << "\n";
        err << std::flush;
        // After the sleep, the next pass rebuilds the candidate list and retries every candidate
        // from the start, including those that failed permanently.
        tempo.dormi(std::chrono::seconds(attesa));
    }
}

}  // namespace zelk_worker
