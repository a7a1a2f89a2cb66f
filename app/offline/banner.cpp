/*
 * Builds the start-up banners as plain strings. The CPU banner is an underlined title over aligned
 * label and value rows; the GPU banner is a framed two-line title.
 */
#include "offline/banner.hpp"

#include <string_view>

namespace zelk_worker {
namespace {

std::string riga(std::string_view etichetta, std::uint64_t valore) {
    std::string r = "  ";
    r += etichetta;
    // Labels are padded to 34 characters so the colons line up. A longer label is kept whole and
    // pushes its colon to the right.
    if (etichetta.size() < 34) r.append(34 - etichetta.size(), ' ');
    r += " : ";
    r += std::to_string(valore);
    r += '\n';
    return r;
}

std::string cornice(std::string_view testo) {
    std::string r = "  | ";
    r += testo;
    // Padding to 66 makes each framed row 72 characters with its indent, the same width as the
    // border line "  +" plus 68 dashes plus "+".
    if (testo.size() < 66) r.append(66 - testo.size(), ' ');
    r += " |\n";
    return r;
}

}  // namespace

std::string banner_cpu(std::uint64_t processori, std::uint64_t fili, std::uint64_t in_volo) {
    constexpr std::string_view titolo = "ZELK-GPU  -  Lunveth (ZELK) GPU miner";
    std::string b = "\n  ";
    b += titolo;
    b += "\n  ";
    b.append(titolo.size(), '-');
    b += '\n';
    b += riga("logical processors on this machine", processori);
    b += riga("search threads", fili);
    b += riga("shares in flight at once", in_volo);
    b += '\n';
    return b;
}

std::string banner_gpu() {
    const std::string bordo = "  +" + std::string(68, '-') + "+\n";
    return "\n" + bordo + cornice("ZELK-GPU-WORKER") + cornice("Lunveth, Poseidon2b nonce search") +
           bordo + "\n";
}

}  // namespace zelk_worker
