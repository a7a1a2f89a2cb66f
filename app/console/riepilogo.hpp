#pragma once
// The status line redrawn after every search pass and the run summary printed every 30 s.
#include <memory>
#include <string>
#include <string_view>

#include "console/tempo.hpp"
#include "statistiche.hpp"

namespace zelk_worker::riepilogo {

// Seconds between two summaries.
inline constexpr std::int64_t INTERVALLO = 30;

// Average MH/s over all search time since the loop started; 0 before any search time.
double mhs(const zelk::spedizioniere::Statistiche& s);

// The status text; `invio` false is a dry run.
std::string testo_stato(const zelk::spedizioniere::Statistiche& s, bool invio,
                        std::string_view ora);

// The summary body, from the same values; `adesso` gives the time since the start.
std::string corpo(const zelk::spedizioniere::Statistiche& s, Istante adesso);

// The summary as one line for riga: an empty line, the time between marks, the body.
std::string riga(std::string_view ora, std::string_view corpo);

// At the end of a pass: redraws the status line and, when 30 whole seconds have passed
// since `ultimo`, prints the summary and moves `ultimo` to now. Everything is read under
// one hold of the statistics lock; nothing is printed while it is held.
void fine_passata(zelk::spedizioniere::StatisticheCondivise& statistiche, bool invio,
                  Istante& ultimo, const Tempo& tempo, const Uscita& uscita);

}  // namespace zelk_worker::riepilogo
