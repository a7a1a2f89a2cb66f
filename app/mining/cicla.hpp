#pragma once
// The mining loop as the program runs it: the share sender, the tip watcher, the console
// and the searches wired to the turns of a `Ciclo`. It never returns.
#include "mining/ingressi.hpp"

namespace zelk_worker {

[[noreturn]] void cicla(IngressiCiclo ingressi);

}  // namespace zelk_worker
