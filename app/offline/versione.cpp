/*
 * Defines VERSIONE from the ZELK_VERSIONE macro supplied by the build.
 */
#include "offline/versione.hpp"

namespace zelk_worker {
const std::string_view VERSIONE = ZELK_VERSIONE;
}  // namespace zelk_worker
