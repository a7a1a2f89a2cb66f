#pragma once
// Where to mine: the built-in pools and the reading of a --pool value.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "esito.hpp"

namespace zelk::rilascio {

// One built-in pool. Everything is fixed text that lives for the whole run.
struct PoolIncorporato {
    std::string_view nome;  // accepted by --pool, ASCII case ignored
    std::string_view indirizzo;  // primary endpoint "host:port"
    std::span<const std::string_view> alternativi;  // tried in order after the primary
    std::string_view percorso;  // JSON-RPC path, begins with "/"
    std::string_view pagina;  // statistics web page
    std::string_view commissione;  // the pool's own fee, as shown
    // The pool takes the payout address (and worker name) as its login in the bearer
    // token, so requests carry no payout address.
    bool usa_login;
};

namespace detail {
inline constexpr std::array<std::string_view, 4> ALTERNATIVI_LUNVETH = {
    "pool2.lunveth.example:3784",
    "pool3.lunveth.example:3784",
    "lunveth.example:3784",
    "192.0.2.37:3784",
};
}  // namespace detail

// The built-in pools; the first is the default.
inline constexpr std::array<PoolIncorporato, 2> POOL_INCORPORATI = {{
    {
        .nome = "lunveth",
        .indirizzo = "pool.lunveth.example:3784",
        .alternativi = detail::ALTERNATIVI_LUNVETH,
        .percorso = "/",
        .pagina = "https://lunveth.example/",
        .commissione = "3%",
        .usa_login = false,
    },
    {
        .nome = "brenvale",
        .indirizzo = "pool.brenvale.example:80",
        .alternativi = {},
        .percorso = "/zelk-rpc/",
        .pagina = "https://brenvale.example/zelk/stats",
        .commissione = "3%",
        .usa_login = true,
    },
}};

// What a --pool value selected.
struct SceltaPool {
    struct Incorporato {
        const PoolIncorporato* pool;  // a record of POOL_INCORPORATI, never null
    };
    struct Personalizzato {
        std::string endpoint;  // exactly as written: case, brackets and port text kept
        std::string percorso;  // always begins with "/"
    };
    std::variant<Incorporato, Personalizzato> scelta;

    const Incorporato* incorporato() const { return std::get_if<Incorporato>(&scelta); }
    const Personalizzato* personalizzato() const { return std::get_if<Personalizzato>(&scelta); }
};

// Reads a --pool value: a built-in pool name, "host:port", "[IPv6]:port", optionally
// after "http://" (or "://") and before a path of UTF-8 text without blanks or control
// characters. Checks the form only and resolves nothing: a selection, or the one-line
// English reason it was refused.
Esito<SceltaPool, std::string> seleziona_pool(std::string_view valore);

// The host and port checks of a custom endpoint: nothing, or the error text. An IP
// address literal passes as host; anything else must be a valid host name.
std::optional<std::string> valida_host_porta(std::string_view host, std::string_view porta);

}  // namespace zelk::rilascio
