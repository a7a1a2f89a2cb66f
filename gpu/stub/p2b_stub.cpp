// The module's interface where no device code was built: there are no cards, and the count
// explains it as an insufficient driver (CUDA error 35). Only the counting functions are ever
// reached, since the caller uses no card when the count is 0.
#include <poseidon_gpu.h>

extern "C" {

int p2b_conta_gpu(void) { return 0; }
int p2b_perche_niente_gpu(void) { return 35; }

int p2b_cerca_buf_dev(int32_t, const uint8_t*, uint8_t*) { return P2B_SCHEDA_ERRATA; }
int p2b_cerca_buf_dev_timed(int32_t, const uint8_t*, uint8_t*, float*) { return P2B_SCHEDA_ERRATA; }
int p2b_cerca_buf(const uint8_t*, uint8_t*) { return P2B_ERRORE_CUDA + 35; }
int p2b_digest_buf_dev(int32_t, const uint8_t*, uint8_t*) { return P2B_SCHEDA_ERRATA; }
int p2b_prova_confronto_lazy_dev(int32_t, const uint8_t*, uint32_t, uint8_t*) { return P2B_SCHEDA_ERRATA; }
int p2b_autoprova_dev(int32_t) { return P2B_SCHEDA_ERRATA; }
int p2b_autoprova_c(void) { return P2B_ERRORE_CUDA + 35; }

}  // extern "C"
