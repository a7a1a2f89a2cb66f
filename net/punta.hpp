#pragma once
// A reading of the chain tip, as "getMiningInfo" gives it and the tip watcher keeps it.
#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

struct Punta {
    std::uint64_t altezza = 0;
    std::optional<std::string> id;  // the current template id, when the node gives one

    friend bool operator==(const Punta&, const Punta&) = default;
};

}  // namespace zelk
