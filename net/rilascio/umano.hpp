#pragma once
// Short console messages for the errors that nodes and pools report.
#include <array>
#include <string>
#include <string_view>

namespace zelk::rilascio {

struct MessaggioUmano {
    std::string_view chiave;  // lower case, searched in the lower-cased text
    std::string_view messaggio;
};

// Well-known situations and their short messages; the first key found wins.
inline constexpr std::array<MessaggioUmano, 13> MESSAGGI_UMANI = {{
    {"waiting for network synchronization", "pool is proving the next job"},
    {"has no template yet", "pool has no job yet - it is building one"},
    {"non da' template", "pool has no job yet - it is building one"},
    {"template expired or replaced", "job expired - a new one is on the way"},
    {"nonce already submitted", "duplicate share (already sent)"},
    {"does not beat the share target", "share below the pool target"},
    {"already in progress", "pool is restarting its work"},
    {"unknown miner", "the pool does not accept this address as a key"},
    {"unauthorized", "the pool refused the key"},
    {"401", "the pool refused the key"},
    {"timed out", "the pool did not answer in time"},
    {"connection refused", "nothing is listening at that address"},
    {"dns", "cannot resolve the pool name"},
}};

// Openings after which everything up to the first colon is dropped.
inline constexpr std::array<std::string_view, 5> PREFISSI_ERRORE = {
    "node refused", "pool refused", "rpc error", "errore rpc", "error",
};

// A short English message for an error text from a node, a pool or the client;
// never empty, and safe to print: on one line, with no control character or invalid byte.
std::string umano(std::string_view testo);

}  // namespace zelk::rilascio
