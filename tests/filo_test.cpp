// Threads the program starts: detached ones on the program's stack size, and the report when
// one cannot be started.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "filo.hpp"
#include "support/entro.hpp"
#include "support/spazio.hpp"

namespace {

std::atomic<std::size_t> pila_vista{0};

void* misura_la_pila(void*) {
    pthread_attr_t a;
    std::size_t pila = 1;
    if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
        ::pthread_attr_getstacksize(&a, &pila);
        ::pthread_attr_destroy(&a);
    }
    pila_vista.store(pila);
    return nullptr;
}

TEST(FiloStaccato, GiraSullaPilaDelProgramma) {
    pila_vista.store(0);
    zelk::avvia_staccato(misura_la_pila, nullptr, "cannot start the test thread");
    ASSERT_TRUE(zelk_test::entro([] { return pila_vista.load() != 0; }));
    EXPECT_EQ(pila_vista.load(), zelk::PILA_FILO);
}

#ifdef ZELK_TEST_SPAZIO
void* mai(void*) { std::_Exit(3); }

TEST(FiloStaccato, UnoCheNonPartePonFineAlProcessoColMotivo) {
    // A fresh process: no stacks of earlier threads cached for reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(zelk_test::senza_spazio_per_un_filo(
                    [] { zelk::avvia_staccato(mai, nullptr, "cannot start the test thread"); }),
                ::testing::ExitedWithCode(101),
                "internal error: cannot start the test thread: operation would block: timed out "
                "\\(OS error 11\\)\n");
}
#endif

}  // namespace
