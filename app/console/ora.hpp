#pragma once
// Time stamps for console lines: local time of day, with the UTC offset asked of `date` once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_worker {

// The local UTC offset in seconds, from `date +%z`, read on first use; 0 when it cannot be had.
std::int64_t scarto_locale();

// The local time of day as HH:MM:SS; the wall clock is read on every call.
std::string ora();

namespace detail {

// The offset that an output of `date +%z` stands for; 0 when it does not read as one.
std::int64_t leggi_scarto(std::string_view uscita);

// HH:MM:SS for `secondi` since 1970 (UTC) shifted by `scarto` seconds.
std::string ora_del_giorno(std::uint64_t secondi, std::int64_t scarto);

// Standard output of `date +%z`, or nothing when the command cannot be run.
std::optional<std::string> chiedi_a_date();

}  // namespace detail
}  // namespace zelk_worker
