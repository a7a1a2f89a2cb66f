#pragma once
// A value or the error that took its place: the one result type of every operation that can
// fail. The caller looks at it and decides what to print; nothing here throws or prints.
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelk {

// An error on its way into an Esito. Needed where the value and the error could be taken
// for one another (a text and an error text); elsewhere the error converts on its own.
template <class E>
struct Fallimento {
    E errore;
};

template <class E>
Fallimento<std::decay_t<E>> fallimento(E&& errore) {
    return {std::forward<E>(errore)};
}

template <class T, class E>
class Esito {
    template <class U>
    static constexpr bool altro = !std::is_same_v<std::remove_cvref_t<U>, Esito>;
    template <class U>
    static constexpr bool e_valore = std::is_same_v<std::remove_cvref_t<U>, T>;
    template <class U>
    static constexpr bool e_errore = std::is_same_v<std::remove_cvref_t<U>, E>;
    // What converts to only one of the two is taken as that one; what converts to both only
    // when it is exactly the value's type, so that an E never silently becomes a T.
    template <class U>
    static constexpr bool come_valore =
        altro<U> && std::is_convertible_v<U, T> && (e_valore<U> || !std::is_convertible_v<U, E>);
    template <class U>
    static constexpr bool come_errore = altro<U> && !std::is_same_v<T, E> &&
                                        std::is_convertible_v<U, E> &&
                                        (e_errore<U> || !std::is_convertible_v<U, T>);

public:
    template <class U>
        requires come_valore<U>
    Esito(U&& valore) : dato_(std::in_place_index<0>, std::forward<U>(valore)) {}

    template <class U>
        requires come_errore<U>
    Esito(U&& errore) : dato_(std::in_place_index<1>, std::forward<U>(errore)) {}

    template <class G>
        requires std::is_constructible_v<E, G>
    Esito(Fallimento<G> f) : dato_(std::in_place_index<1>, std::move(f.errore)) {}

    // Builds the value in place from `argomenti`.
    template <class... A>
    explicit Esito(std::in_place_t, A&&... argomenti)
        : dato_(std::in_place_index<0>, std::forward<A>(argomenti)...) {}

    bool ok() const noexcept { return dato_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Only when ok().
    T& operator*() & { return std::get<0>(dato_); }
    const T& operator*() const& { return std::get<0>(dato_); }
    T&& operator*() && { return std::get<0>(std::move(dato_)); }
    T* operator->() { return &std::get<0>(dato_); }
    const T* operator->() const { return &std::get<0>(dato_); }

    // Only when !ok().
    E& errore() & { return std::get<1>(dato_); }
    const E& errore() const& { return std::get<1>(dato_); }
    E&& errore() && { return std::get<1>(std::move(dato_)); }

    // Both values, or both errors, and equal.
    friend bool operator==(const Esito& a, const Esito& b)
        requires std::equality_comparable<T> && std::equality_comparable<E>
    {
        return a.dato_ == b.dato_;
    }

private:
    std::variant<T, E> dato_;
};

}  // namespace zelk
