// The one result type: a value or an error, never both, and never one taken for the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "esito.hpp"

namespace {

using zelk::Esito;
using zelk::fallimento;
using zelk::Fallimento;

struct Errore {
    int codice = 0;
};

// A value type that, like a JSON value, can be made from a text.
struct DaTesto {
    DaTesto(std::string t) : testo(std::move(t)) {}
    DaTesto(const char* t) : testo(t) {}
    std::string testo;
};

TEST(Esito, ValoreOErrore) {
    Esito<std::vector<int>, Errore> v(std::vector<int>{1, 2});
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(static_cast<bool>(v));
    EXPECT_EQ(v->size(), 2u);
    (*v).push_back(3);
    EXPECT_EQ(*v, (std::vector<int>{1, 2, 3}));

    const Esito<std::vector<int>, Errore> e(Errore{7});
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(static_cast<bool>(e));
    EXPECT_EQ(e.errore().codice, 7);
}

TEST(Esito, TestoControTestoDErrore) {
    // Value and error of one type: a bare text is the value, the error needs its wrapper.
    const Esito<std::string, std::string> valore(std::string("abc"));
    ASSERT_TRUE(valore.ok());
    EXPECT_EQ(*valore, "abc");

    const Esito<std::string, std::string> errore = fallimento(std::string("abc"));
    ASSERT_FALSE(errore.ok());
    EXPECT_EQ(errore.errore(), "abc");

    const Esito<std::string, std::string> da_letterale = fallimento("odd");
    ASSERT_FALSE(da_letterale.ok());
    EXPECT_EQ(da_letterale.errore(), "odd");

    static_assert(std::is_convertible_v<std::string, Esito<std::string, std::string>>);
    static_assert(!std::is_convertible_v<const char*, Esito<std::string, std::string>>);
}

TEST(Esito, TipiDistintiSiConvertonoDaSoli) {
    const auto leggi = [](int n) -> Esito<std::uint64_t, std::string> {
        if (n < 0) return "negative";          // the text converts only to the error
        if (n == 0) return std::string("zero");
        return static_cast<std::uint64_t>(n);  // the number only to the value
    };
    EXPECT_EQ(leggi(-1).errore(), "negative");
    EXPECT_EQ(leggi(0).errore(), "zero");
    EXPECT_EQ(*leggi(5), 5u);
}

TEST(Esito, UnaConversioneAmbiguaNonCompila) {
    // A literal makes both a DaTesto and a std::string: it must say which it is.
    static_assert(!std::is_convertible_v<const char*, Esito<DaTesto, std::string>>);
    static_assert(std::is_convertible_v<DaTesto, Esito<DaTesto, std::string>>);
    static_assert(std::is_convertible_v<std::string, Esito<DaTesto, std::string>>);
    static_assert(std::is_convertible_v<Fallimento<const char*>, Esito<DaTesto, std::string>>);

    // Exactly the error's type is the error, even though the value could be made from it.
    const Esito<DaTesto, std::string> e = std::string("bad");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.errore(), "bad");
    const Esito<DaTesto, std::string> v = DaTesto("good");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->testo, "good");
}

TEST(Esito, ValoriCheSiPossonoSoloSpostare) {
    auto crea = [](bool buono) -> Esito<std::unique_ptr<int>, std::string> {
        if (!buono) return fallimento("none");
        auto p = std::make_unique<int>(4);
        return p;
    };
    auto r = crea(true);
    ASSERT_TRUE(r);
    std::unique_ptr<int> preso = *std::move(r);
    EXPECT_EQ(*preso, 4);
    EXPECT_EQ(crea(false).errore(), "none");

    Esito<std::unique_ptr<int>, std::string> sul_posto(std::in_place, new int(9));
    EXPECT_EQ(**sul_posto, 9);
}

TEST(Esito, UgualeSoloAUnoDelloStessoLato) {
    using E = Esito<std::string, std::string>;
    EXPECT_EQ(E(std::string("a")), E(std::string("a")));
    EXPECT_NE(E(std::string("a")), E(fallimento(std::string("a"))));
    EXPECT_EQ(E(fallimento(std::string("a"))), E(fallimento(std::string("a"))));
    EXPECT_NE(E(std::string("a")), E(std::string("b")));
}

TEST(Esito, LErroreSiPuoSpostareFuori) {
    Esito<int, std::vector<std::string>> e(std::vector<std::string>{"a", "b"});
    const std::vector<std::string> preso = std::move(e).errore();
    EXPECT_EQ(preso.size(), 2u);
}

}  // namespace
