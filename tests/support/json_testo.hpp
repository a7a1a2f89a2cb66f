#pragma once
// A JSON value as text, for comparing with expected text in tests.
#include <string>

#include "json.hpp"

namespace zelk_test {

inline std::string scrivi(const zelk::json::Valore& v) {
    std::string t;
    zelk::json::scrivi_in(v, t);
    return t;
}

}  // namespace zelk_test
