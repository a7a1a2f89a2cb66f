/*
 * Compares two 32-byte digests as 256-bit little-endian integers, for the proof-of-work target
 * test.
 */
#include "modello.hpp"

namespace zelk::modello {

bool sotto_il_target(const Digest& digest, const Digest& target) {
    for (int i = 31; i >= 0; --i) {
        if (digest[i] != target[i]) return digest[i] < target[i];
    }
    return false;
}

}  // namespace zelk::modello
