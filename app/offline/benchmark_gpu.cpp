/*
 * Runs the offline GPU benchmark mode. It checks that only the benchmark's own options appear,
 * parses the batch size, the warm-up and repeat counts and the device list, opens the cards, and
 * prints a header, one line per measured repeat and a summary per device. Every parse failure and
 * every card failure goes through a single path that writes "GPU benchmark failed" to the error
 * stream and returns 2. Throughput is attempts divided by seconds, in millions per second,
 * summarised by minimum, median and maximum.
 */
#include "offline/benchmark_gpu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "cards/gpu.hpp"
#include "numeri.hpp"
#include "pow.hpp"
#include "secondi.hpp"

namespace zelk_worker {

namespace {

using zelk::gpu::BenchmarkGpu;
using zelk::gpu::Gpu;

constexpr std::uint64_t WARMUPS_PREDEFINITI = 2;
constexpr std::uint64_t REPEATS_PREDEFINITI = 5;

std::string_view rifila(std::string_view t) {
    constexpr std::string_view SPAZI = " \t\n\v\f\r";
    const auto da = t.find_first_not_of(SPAZI);
    // An empty or all-blank piece trims to empty, which the device list then reports as invalid.
    if (da == std::string_view::npos) return {};
    return t.substr(da, t.find_last_not_of(SPAZI) - da + 1);
}

bool con_valore(std::string_view a) {
    return a == "--batch-size" || a == "--lotto" || a == "--devices" || a == "--schede" ||
           a == "--warmups" || a == "--repeats";
}

// Only the mode's own options, their values and --gpu.
std::optional<std::string> scansione(const Argomenti& argomenti) {
    for (std::size_t i = 1; i < argomenti.size(); ++i) {
        const std::string& a = argomenti[i];
        if (a == "--gpu" || a == "--benchmark-gpu" || a == "--gpu-benchmark") continue;
        if (con_valore(a)) {
            // A following argument that starts with "--" is taken as the next option rather than
            // as a value, so "--repeats --gpu" is refused.
            if (i + 1 >= argomenti.size() || argomenti[i + 1].starts_with("--")) {
                return a + " requires a value";
            }
            ++i;
            continue;
        }
        // Any other argument, including the options of other modes, ends the scan with an error
        // that names it.
        return "unknown GPU benchmark argument '" + a + "'";
    }
    return std::nullopt;
}

zelk::Esito<std::uint64_t, std::string> lotto(const Argomenti& argomenti) {
    const auto valore = valore_opzione(argomenti, "--batch-size", "--lotto");
    if (!valore) {
        // An option that is present without a value is an error. An option that is absent takes
        // the card default instead.
        if (presente(argomenti, {"--batch-size", "--lotto"})) return "--batch-size requires a value";
        return zelk::gpu::LOTTO_PREDEFINITO;
    }
    const auto n = zelk::decimale_u64(*valore);
    if (!n) return "--batch-size requires a valid integer, got '" + *valore + "'";
    if (*n == 0) return std::string("--batch-size must be greater than zero");
    return *n;
}

// Shortest form that keeps three decimals; non-numbers as "NaN", "inf" and "-inf".
std::string tre_decimali(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Printed with %.3f, the largest finite double has about 309 integer digits, so 400 bytes hold
    // any finite value.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
}

std::string conti(const BenchmarkGpu& b) {
    const auto coppia = [](std::uint64_t x) {
        // Each count is printed twice as x/x, so 3 gives "3/3".
        return std::to_string(x) + "/" + std::to_string(x);
    };
    return "full_digest=" + coppia(b.full_digest) + " target_compare=" + coppia(b.target_compare) +
           " search_path=" + coppia(b.search_path);
}

// Minimum, median and maximum; values that are not numbers are left out of min and max.
std::string tre_misure(const std::string& nome, const std::vector<double>& v) {
    // Because the search starts from +inf and -inf, an empty or all-NaN list prints min "inf" and
    // max "-inf". The median is still computed over every value, NaNs included.
    double minimo = std::numeric_limits<double>::infinity();
    double massimo = -std::numeric_limits<double>::infinity();
    for (const double x : v) {
        if (std::isnan(x)) continue;
        minimo = std::min(minimo, x);
        massimo = std::max(massimo, x);
    }
    return " " + nome + "_min=" + tre_decimali(minimo) + " " + nome +
           "_median=" + tre_decimali(mediana(v)) + " " + nome + "_max=" + tre_decimali(massimo);
}

void stampa(std::ostream& out, const BenchmarkGpu& b) {
    const std::string scheda = std::to_string(b.scheda);
    out << "device=" << scheda << " " << conti(b) << "\n";
    std::vector<double> kernel_mhs, wall_mhs;
    for (const auto& c : b.campioni) {
        const double k = zelk::in_secondi(c.kernel);
        const double w = zelk::in_secondi(c.wall);
        const double a = static_cast<double>(c.attempts);
        // A zero time gives inf, or NaN when attempts are also zero. tre_decimali prints these as
        // text rather than as a number.
        kernel_mhs.push_back(a / k / 1e6);
        wall_mhs.push_back(a / w / 1e6);
        out << "device=" << scheda << " repeat=" << c.repeat << " attempts=" << c.attempts
            << " kernel_ms=" << tre_decimali(k * 1000) << " kernel_mhs=" << tre_decimali(kernel_mhs.back())
            << " wall_ms=" << tre_decimali(w * 1000) << " wall_mhs=" << tre_decimali(wall_mhs.back())
            << "\n";
    }
    out << "summary device=" << scheda << " " << conti(b) << tre_misure("kernel_mhs", kernel_mhs)
        << tre_misure("wall_mhs", wall_mhs) << "\n";
}

std::string elenco(const std::vector<std::int32_t>& schede) {
    std::string t = "[";
    for (std::size_t i = 0; i < schede.size(); ++i) {
        // Devices print as "[0, 2]", and an empty list prints as "[]".
        if (i > 0) t += ", ";
        t += std::to_string(schede[i]);
    }
    return t + "]";
}

}  // namespace

zelk::Esito<std::uint64_t, std::string> numero_benchmark(const Argomenti& argomenti,
                                                         std::string_view nome,
                                                         std::uint64_t predefinito) {
    // Only the first occurrence of the exact name counts, and there is no alias. The following
    // argument is taken as the value whatever it holds; in benchmark_gpu, scansione has already
    // refused a value that starts with "--".
    const auto primo = std::find(argomenti.begin(), argomenti.end(), nome);
    if (primo == argomenti.end()) return predefinito;
    if (primo + 1 == argomenti.end()) return std::string(nome) + " requires a value";
    const std::string& valore = *(primo + 1);
    if (auto n = zelk::decimale_u64(valore)) return *n;
    return std::string(nome) + " requires a valid integer, got '" + valore + "'";
}

zelk::Esito<std::optional<std::vector<std::int32_t>>, std::string> schede_benchmark(
    const Argomenti& argomenti) {
    const auto valore = valore_opzione(argomenti, "--devices", "--schede");
    if (!valore) {
        if (presente(argomenti, {"--devices", "--schede"})) {
            return std::string("--devices requires a comma-separated list");
        }
        return std::optional<std::vector<std::int32_t>>{};
    }
    std::vector<std::int32_t> schede;
    std::string_view resto = *valore;
    for (;;) {
        // Pieces are split at each comma and trimmed, so " 0, 2" gives 0 and 2. An empty piece, as
        // in "0,,2" or a trailing comma, makes the whole list invalid.
        const auto virgola = resto.find(',');
        const std::string_view pezzo = rifila(resto.substr(0, virgola));
        if (pezzo.empty()) return "invalid --devices list: '" + *valore + "'";
        const auto n = zelk::intero_i32(pezzo);
        if (!n) return "invalid device index '" + std::string(pezzo) + "'";
        if (*n < 0) return "device index cannot be negative: " + std::to_string(*n);
        // A repeated index is refused. Indices keep the order in which they were given.
        if (std::find(schede.begin(), schede.end(), *n) != schede.end()) {
            return "device " + std::to_string(*n) + " is listed more than once";
        }
        schede.push_back(*n);
        if (virgola == std::string_view::npos) break;
        resto.remove_prefix(virgola + 1);
    }
    // A present option always yields at least one index, so the list is never empty. An absent
    // option gives an empty optional instead.
    return std::optional<std::vector<std::int32_t>>(std::move(schede));
}

double mediana(std::vector<double> valori) {
    // IEEE 754 total order: flip the negatives so that the bit patterns sort as integers.
    const auto chiave = [](double x) {
        // For a negative value all bits flip; for a non-negative value only the sign bit is set.
        // So -1.0 sorts below 0.0, -0.0 sorts just below +0.0, and NaNs with a clear sign bit sort
        // after +inf.
        const auto b = std::bit_cast<std::uint64_t>(x);
        return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
    };
    // Sorting by this key gives std::sort a strict order even when NaNs are present, which plain
    // operator< would not give.
    std::sort(valori.begin(), valori.end(),
              [&](double a, double b) { return chiave(a) < chiave(b); });
    const std::size_t n = valori.size();
    // Empty input gives NaN, which prints as "NaN".
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n % 2 == 1) return valori[n / 2];
    // With an even count, the median is the mean of the two middle values, so {1, 2, 3, 4} gives
    // 2.5.
    return (valori[n / 2 - 1] + valori[n / 2]) * 0.5;
}

int benchmark_gpu(const Argomenti& argomenti) {
    // This overload uses the process's standard streams and the real card environment; the other
    // overload takes all three as parameters.
    return benchmark_gpu(argomenti, std::cout, std::cerr, zelk::gpu::ambiente_reale());
}

int benchmark_gpu(const Argomenti& argomenti, std::ostream& out, std::ostream& err,
                  std::shared_ptr<const zelk::gpu::Ambiente> ambiente) {
    const auto fallito = [&](const std::string& testo) {
        // Flushing out first writes the normal output produced so far before the error line.
        out << std::flush;
        err << "  GPU benchmark failed: " << testo << "\n" << std::flush;
        return 2;
    };
    // The argument scan runs before any value is parsed, so an unknown argument is reported even
    // when other values are also wrong.
    if (auto e = scansione(argomenti)) return fallito(*e);

    const auto dimensione = lotto(argomenti);
    if (!dimensione) return fallito(dimensione.errore());
    const auto warmups = numero_benchmark(argomenti, "--warmups", WARMUPS_PREDEFINITI);
    if (!warmups) return fallito(warmups.errore());
    const auto repeats = numero_benchmark(argomenti, "--repeats", REPEATS_PREDEFINITI);
    if (!repeats) return fallito(repeats.errore());
    // Zero warm-ups are accepted, but zero repeats are refused.
    if (*repeats == 0) return fallito("--repeats must be greater than zero");
    auto schede = schede_benchmark(argomenti);
    if (!schede) return fallito(schede.errore());

    // The device list is moved out of its result and handed to the card set together with the
    // batch size and the environment.
    auto aperte = Gpu::nuova(*dimensione, *std::move(schede), std::move(ambiente));
    if (!aperte) return fallito(aperte.errore());
    const Gpu& gpu = *aperte;

    out << "ZELK GPU benchmark v1 (offline, no network)\n"
        << "  backend             : " << zelk::gpu::BACKEND << "\n"
        << "  workload            : gpu-benchmark-v1, target zero\n"
        << "  batch requested     : " << *dimensione << " nonces per card\n"
        << "  warmups / repeats   : " << *warmups << " / " << *repeats << "\n"
        << "  devices             : " << elenco(gpu.schede()) << "\n\n"
        << std::flush;

    // Runs with the built-in PoW scheme, and prints the results in the order returned, one block
    // per card.
    auto risultati = gpu.benchmark_offline(zelk::pow::schema(), *warmups, *repeats);
    if (!risultati) return fallito(risultati.errore());
    for (const auto& b : *risultati) stampa(out, b);
    out << std::flush;
    return 0;
}

}  // namespace zelk_worker
