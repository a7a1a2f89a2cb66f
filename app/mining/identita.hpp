#pragma once
// A mining identity: whom the mined shares pay and through which client they go.
#include "rpc/nodo.hpp"
#include "spedizioniere.hpp"

namespace zelk_worker {

// Exactly where a job's shares go, so the share sender's own type: shared by the mining
// loop, the fee route and every job opened from one of its templates, whose shares it
// carries.
using Identita = zelk::spedizioniere::Destinazione;

}  // namespace zelk_worker
