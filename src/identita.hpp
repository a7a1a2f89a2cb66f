#pragma once
// A mining identity: whom the mined shares pay and through which client they go.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc.hpp"

namespace zelk_worker {

// Immutable once made; shared by the loop's current slot, the fee route and the submit function.
struct Identita {
    // Payout address sent with template requests and shares; absent for a pool that takes
    // the payout address as its login (the bearer token carries it then).
    std::optional<std::string> coinbase;
    std::shared_ptr<zelk::rpc::Nodo> nodo;
};

// The identity that mines now, swapped by the mining loop and read for every share.
class IdentitaCorrente {
public:
    explicit IdentitaCorrente(std::shared_ptr<const Identita> iniziale)
        : identita_(std::move(iniziale)) {}

    std::shared_ptr<const Identita> prendi() const {
        std::lock_guard<std::mutex> guardia(serratura_);
        return identita_;
    }
    void installa(std::shared_ptr<const Identita> nuova) {
        std::lock_guard<std::mutex> guardia(serratura_);
        identita_.swap(nuova);
        // The old reference is let go after the lock, by `nuova`'s destructor.
    }

private:
    mutable std::mutex serratura_;
    std::shared_ptr<const Identita> identita_;
};

}  // namespace zelk_worker
