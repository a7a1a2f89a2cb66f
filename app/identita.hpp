#pragma once
// A mining identity: whom the mined shares pay and through which client they go.
#include <memory>
#include <optional>
#include <string>

#include "rpc.hpp"

namespace zelk_worker {

// Immutable once made; shared by the mining loop, the fee route and every job opened from
// one of its templates, whose shares it carries.
struct Identita {
    // Payout address sent with template requests and shares; absent for a pool that takes
    // the payout address as its login (the bearer token carries it then).
    std::optional<std::string> coinbase;
    std::shared_ptr<zelk::rpc::Nodo> nodo;
};

}  // namespace zelk_worker
