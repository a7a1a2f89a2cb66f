#pragma once
// Console lines for what the share sender reports: blocks, accepted and refused shares
// (refusals of unannounced shares folded into one line at most every 10 s), and job summaries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orologio.hpp"
#include "spedizioniere.hpp"

namespace zelk_worker {

// The refusal throttle.
struct Rifiuti {
    std::optional<std::string> motivo;            // short message of the latest refusal not yet said
    std::optional<zelk::Orologio::time_point> detto;  // when the last refusal line was made
    std::uint64_t quanti = 0;                     // refusals counted since that line

    // Minimum time between two refusal lines.
    static constexpr std::chrono::seconds PAUSA{10};

    // The refusal line when one is due, time stamp included; the caller holds the
    // throttle's lock and prints the line after releasing it.
    std::optional<std::string> da_dire();
    std::optional<std::string> da_dire(zelk::Orologio::time_point adesso);
};

// The throttle with its lock, shared by the mining loop and the notification function.
struct RifiutiCondivisi {
    std::mutex serratura;
    Rifiuti rifiuti;
};

// The notification function for the share sender. `orologio` reads the monotonic clock.
zelk::spedizioniere::FunzioneNotizia funzione_notizie(
    std::shared_ptr<RifiutiCondivisi> rifiuti,
    std::function<zelk::Orologio::time_point()> orologio = [] { return zelk::Orologio::now(); });

// Prints the job's summary line when any of its shares had an outcome; nothing otherwise.
void stampa_bilancio(const zelk::spedizioniere::Lavoro& lavoro);

namespace detail {

// "  [ora] *** BLOCK FOUND ***  nonce 0x..." with the nonce's 32 hexadecimal digits.
std::string riga_blocco(std::string_view ora, zelk::u128 nonce);

// The summary line of `lavoro` at `adesso`, or nothing when it had no outcome.
std::optional<std::string> riga_bilancio(const zelk::spedizioniere::Lavoro& lavoro,
                                         zelk::Orologio::time_point adesso, std::string_view ora);

}  // namespace detail
}  // namespace zelk_worker
