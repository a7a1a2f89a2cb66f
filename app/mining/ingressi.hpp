#pragma once
// What mining start-up, the developer-fee route and the mining loop share: the user's pool,
// the opened cards, the reconnect function, the fee route and the loop's inputs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/tempo.hpp"
#include "mining/identita.hpp"
#include "mining/passate.hpp"
#include "pow.hpp"
#include "rilascio/pool.hpp"
#include "rpc/nodo.hpp"

namespace zelk_worker {

using zelk::rilascio::PoolIncorporato;

// The user's pool as chosen at start-up; never changed afterwards.
struct PoolUtente {
    std::string nome;
    std::string indirizzo;  // "host:port" exactly as given
    std::vector<std::string> alternativi;
    std::string percorso;
    std::optional<std::string> pagina;
    std::optional<std::string> commissione;
    const PoolIncorporato* incorporato = nullptr;  // the built-in record, if it is one
    bool usa_login = false;
};

// A client and the endpoint text it talks to.
using Raggiunto = std::pair<std::shared_ptr<zelk::rpc::Nodo>, std::string>;

// Tries the user's pool endpoints once, primary first; callable from any thread.
using FunzioneRiconnessione = std::function<std::optional<Raggiunto>()>;

// The opened cards as the loop uses them.
struct Schede {
    std::vector<std::int32_t> numeri;
    CercaSchede cerca;
};

// The confirmed developer-fee route.
struct RottaCommissione {
    std::string nome_pool;
    std::shared_ptr<const Identita> identita;
    std::optional<Istante> origine;  // absent: no fee window
};

// The loop's ten inputs, in order.
struct IngressiCiclo {
    std::shared_ptr<zelk::rpc::Nodo> nodo;  // start client; the tip watcher polls it for good
    const zelk::pow::Schema* schema = nullptr;
    std::uint64_t fili = 1;
    bool invio = true;  // false: dry run
    std::optional<std::string> coinbase;  // payout parameter of the user's template requests
    std::optional<Schede> schede;
    std::uint64_t in_volo = 64;
    std::string worker;
    RottaCommissione rotta;
    FunzioneRiconnessione riconnetti;
};

}  // namespace zelk_worker
