#pragma once
// The texts that mining start-up puts into every request as they are: the key and the worker
// name in the bearer token, the payout address there and in the JSON parameters.
#include <optional>
#include <string>
#include <string_view>

#include "opzioni.hpp"

namespace zelk_worker {

// Whether a text can go into a request as it is: UTF-8 without control characters, so that
// no CR or LF can start a header or a request of its own.
bool inviabile(std::string_view testo);

// The refusal line (with its newline) for the first of --key, the worker name (--worker) and
// --coinbase that is not fit to send; nothing when every one is.
std::optional<std::string> valore_non_inviabile(const Argomenti& argomenti,
                                                std::string_view worker);

}  // namespace zelk_worker
