#pragma once
// JSON values, a lenient parser and a compact writer: the only JSON code of the miner.
// Parse failures are values carrying a short English text; nothing throws or prints.
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "esito.hpp"

namespace zelk::json {

// Deepest nesting of lists and objects the parser accepts. Reply bodies come from the
// network, and parsing (like writing, copying and dropping a value) recurses once per level
// on the reading thread's 2 MiB stack; an instrumented build spends several KiB per level,
// so the limit stays well inside that stack in every build. Pool replies nest a few levels.
inline constexpr std::size_t PROFONDITA_MASSIMA = 128;

class Valore {
public:
    struct Nullo {
        friend bool operator==(Nullo, Nullo) = default;
    };
    using Bool = bool;
    using Numero = double;  // every JSON number, integral or not
    using Testo = std::string;
    using Lista = std::vector<Valore>;
    // Keys unique and in byte order (std::string compares as unsigned bytes), so
    // "B" < "a" < "aa"; inserting a present key replaces its value.
    using Oggetto = std::map<std::string, Valore, std::less<>>;
    using Variante = std::variant<Nullo, Bool, Numero, Testo, Lista, Oggetto>;

    Valore() = default;  // null
    Valore(Nullo) {}
    Valore(Bool b) : dato_(b) {}
    Valore(Numero x) : dato_(x) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Valore(I n) : dato_(static_cast<double>(n)) {}
    Valore(Testo s) : dato_(std::move(s)) {}
    Valore(std::string_view s) : dato_(Testo(s)) {}
    Valore(const char* s) : dato_(Testo(s)) {}
    Valore(Lista l) : dato_(std::move(l)) {}
    Valore(Oggetto o) : dato_(std::move(o)) {}

    // A deep copy (copying a value always copies the whole tree).
    Valore clone() const { return *this; }

    const Variante& variante() const { return dato_; }
    Variante& variante() { return dato_; }

    bool nullo() const { return std::holds_alternative<Nullo>(dato_); }
    // Each gives the held value in place, or nullptr for another variant.
    const Bool* come_bool() const { return std::get_if<Bool>(&dato_); }
    const Numero* come_numero() const { return std::get_if<Numero>(&dato_); }
    const Testo* come_testo() const { return std::get_if<Testo>(&dato_); }
    const Lista* come_lista() const { return std::get_if<Lista>(&dato_); }
    Lista* come_lista() { return std::get_if<Lista>(&dato_); }
    const Oggetto* come_oggetto() const { return std::get_if<Oggetto>(&dato_); }
    Oggetto* come_oggetto() { return std::get_if<Oggetto>(&dato_); }

    // The member whose key equals `chiave` byte for byte, in place; nullptr when this
    // is not an object or has no such key.
    const Valore* campo(std::string_view chiave) const;
    Valore* campo(std::string_view chiave);

    // Structural equality (numbers as doubles, so NaN never equals NaN).
    friend bool operator==(const Valore& a, const Valore& b);

private:
    Variante dato_;
};

// The whole text must be one value, with only blanks (space, tab, LF, CR) around it.
Esito<Valore, std::string> leggi(std::string_view testo);

// One value starting at `posizione` (blanks skipped first); on success `posizione`
// is left just after the value. Positions are byte offsets into `testo`.
Esito<Valore, std::string> valore(std::string_view testo, std::size_t& posizione);

// The string whose opening quote is at `posizione`; on success `posizione` is left
// just after the closing quote.
Esito<std::string, std::string> testo(std::string_view testo, std::size_t& posizione);

// Appends the compact JSON text of `v` (no blanks, object members in key order).
void scrivi_in(const Valore& v, std::string& uscita);

// Appends `s` as a quoted, escaped JSON string.
void scrivi_testo(std::string_view s, std::string& uscita);

}  // namespace zelk::json
