/*
 * Builds the version line and the help text. The help is a single constant holding one
 * placeholder, which testo_aiuto replaces by the fee percentage on each call.
 */
#include "offline/aiuto.hpp"

#include <string_view>

#include "commissione.hpp"
#include "offline/versione.hpp"

namespace zelk_worker {
namespace {

// This must match the placeholder in AIUTO character for character. Its 17 characters are what
// testo_aiuto skips after the split point.
constexpr std::string_view SEGNAPOSTO = "{DEV_FEE_PERCENT}";

// The placeholder appears once in this text. testo_aiuto replaces only the first occurrence, so a
// second copy would be printed unreplaced. The percent sign follows the placeholder inside the
// text, so PERCENTUALE_COMMISSIONE supplies only the number.
constexpr std::string_view AIUTO =
    "\n"
    "  ZELK-GPU - Poseidon2b GPU miner for Lunveth (ZELK)\n"
    "\n"
    "  PUBLIC RELEASE\n"
    "    The miner developer fee uses a {DEV_FEE_PERCENT}% scheduled mining-time\n"
    "    window: 30 seconds out of every 600 seconds. It switches only between jobs\n"
    "    and is printed in full at every start. Because switches happen at job\n"
    "    boundaries, the effective share ratio can vary slightly. A block coinbase\n"
    "    is never changed by the miner.\n"
    "\n"
    "    The selected pool charges its own separate fee. The startup header shows\n"
    "    both fees before mining begins.\n"
    "\n"
    "  USE\n"
    "    zelk-gpu --pool lunveth --coinbase <o1...> --gpu\n"
    "    zelk-gpu --pool brenvale --coinbase <o1...> --gpu\n"
    "    zelk-gpu --pool http://host:3784 --coinbase <o1...> --gpu\n"
    "    zelk-gpu --self-test\n"
    "    zelk-gpu --benchmark-gpu --devices 0\n"
    "\n"
    "  OPTIONS\n"
    "    --pool <destination> built-in pool: lunveth (default) or brenvale; or a\n"
    "                         custom host:port / http://host:port[/path]. Custom\n"
    "                         endpoints use Lunveth pool RPC semantics. The miner\n"
    "                         developer fee always uses its embedded destinations,\n"
    "                         never the custom endpoint.\n"
    "    --coinbase <o1...>   public Lunveth payout address. It is also the pool\n"
    "                         login; never use a seed phrase or wallet file here.\n"
    "    --worker <name>      worker name shown by the pool. Default: hostname.\n"
    "    --gpu                use all supported NVIDIA cards.\n"
    "    --devices 0,2        use only the listed NVIDIA device indices.\n"
    "    --batch-size N       nonces per kernel launch and card (default 16777216).\n"
    "    --in-flight N        maximum concurrent share submissions (default 64).\n"
    "    --key <token>        bearer token, only if a pool explicitly requires it.\n"
    "    --dry-run            search and measure without submitting anything.\n"
    "    --self-test          verify the CPU PoW chain locally, with no network.\n"
    "    --benchmark-gpu      deterministic offline benchmark of the real GPU PoW\n"
    "                         kernel, including CPU/GPU correctness checks.\n"
    "    --warmups N          discarded benchmark warm-ups (default 2).\n"
    "    --repeats N          measured benchmark repetitions (default 5).\n"
    "    --help               show this text.\n"
    "    --version            show the release version.\n"
    "\n"
    "  GPU REQUIREMENTS\n"
    "    NVIDIA Ampere or newer (sm_80, sm_86, sm_89, sm_90 or sm_120) and driver\n"
    "    580 or newer. The CUDA runtime is included; the CUDA toolkit is not needed.\n"
    "\n"
    "  SAFETY\n"
    "    Mining needs only the public address starting with o1. Never copy a seed\n"
    "    phrase, private key or wallet file to a mining machine.\n";

}  // namespace

std::string riga_versione() {
    // The name and version come from the version header. They are joined by one blank, and the
    // line ends with a newline.
    std::string riga(NOME_PROGRAMMA);
    riga += ' ';
    riga += VERSIONE;
    riga += '\n';
    return riga;
}

std::string testo_aiuto() {
    // The text is split around the first occurrence of the placeholder. The result is everything
    // before it, then the percentage, then everything after the placeholder's characters.
    const auto dove = AIUTO.find(SEGNAPOSTO);
    std::string testo(AIUTO.substr(0, dove));
    testo += PERCENTUALE_COMMISSIONE;
    testo += AIUTO.substr(dove + SEGNAPOSTO.size());
    return testo;
}

}  // namespace zelk_worker
