#ifndef POSEIDON_GPU_H
#define POSEIDON_GPU_H
/* The GPU compute module's interface: nine functions with plain C names, integers, byte
 * pointers and one float pointer. Every number that crosses it is little-endian. The module
 * keeps no host state between calls: each call selects its card, allocates and frees its
 * own device buffers and returns a status:
 *   0 success; 1 self-test mismatch; 2 nonce field index not 10 (search), host memory
 *   exhausted (self-test); 3 card number not a CUDA device; 4 null pointer or count out of
 *   range; 1000 + e CUDA error e (after which a search call has reset the card, unless the
 *   failure was in selecting it).
 * The two counting functions return a count and a CUDA error number instead. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonce slots of a response, and the ceiling of max_risultati. */
#define P2B_MAX_NONCE 256
/* The only nonce field index the search accepts. */
#define P2B_INDICE_NONCE 10

#define P2B_OK 0
#define P2B_DISCORDANZA 1
#define P2B_INDICE_ERRATO 2
#define P2B_SCHEDA_ERRATA 3
#define P2B_ARGOMENTO_ERRATO 4
#define P2B_ERRORE_CUDA 1000

#pragma pack(push, 1)
/* The work message of one search batch: 317 bytes. */
typedef struct MessaggioLavoro {
    uint8_t campi[16][16];    /* the sixteen tower-basis fields, 128-bit little-endian */
    uint8_t indice_nonce;     /* must be 10 */
    uint8_t target[32];       /* 256-bit little-endian, byte 31 most significant */
    uint8_t inizio[16];       /* first nonce: low 64 bits, then high 64 bits */
    uint8_t conteggio[8];     /* nonces to try, wrapping modulo 2^128 */
    uint8_t max_risultati[4]; /* hits wanted: 0 is 1; 256 or more is 256 and exhaustive */
} MessaggioLavoro;

/* The response of one search batch: 4112 bytes. */
typedef struct RispostaLavoro {
    uint8_t trovati[4];                  /* hits counted on the device; may exceed 256 */
    uint8_t consegnati[4];               /* min(trovati, 256) */
    uint8_t tentativi[8];                /* nonces tried */
    uint8_t nonce[P2B_MAX_NONCE][16];    /* found nonces, low 64 bits first, claim order */
} RispostaLavoro;
#pragma pack(pop)

int p2b_conta_gpu(void);
int p2b_perche_niente_gpu(void);
int p2b_cerca_buf_dev(int32_t scheda, const uint8_t* messaggio, uint8_t* risposta);
int p2b_cerca_buf_dev_timed(int32_t scheda, const uint8_t* messaggio, uint8_t* risposta,
                            float* millisecondi);
int p2b_cerca_buf(const uint8_t* messaggio, uint8_t* risposta);
int p2b_digest_buf_dev(int32_t scheda, const uint8_t* campi, uint8_t* digest);
int p2b_prova_confronto_lazy_dev(int32_t scheda, const uint8_t* casi, uint32_t n,
                                 uint8_t* esiti);
int p2b_autoprova_dev(int32_t scheda);
int p2b_autoprova_c(void);

#ifdef __cplusplus
}

/* Both sides read and write these bytes by the structs' offsets; the layout is fixed here. */
static_assert(offsetof(MessaggioLavoro, campi) == 0, "fields at byte 0");
static_assert(offsetof(MessaggioLavoro, indice_nonce) == 256, "nonce field index at byte 256");
static_assert(offsetof(MessaggioLavoro, target) == 257, "target at bytes 257-288");
static_assert(offsetof(MessaggioLavoro, inizio) == 289, "first nonce at bytes 289-304");
static_assert(offsetof(MessaggioLavoro, conteggio) == 305, "count at bytes 305-312");
static_assert(offsetof(MessaggioLavoro, max_risultati) == 313, "hits wanted at bytes 313-316");
static_assert(sizeof(MessaggioLavoro) == 317, "MessaggioLavoro is 317 bytes");
static_assert(offsetof(RispostaLavoro, trovati) == 0, "hits at bytes 0-3");
static_assert(offsetof(RispostaLavoro, consegnati) == 4, "stored at bytes 4-7");
static_assert(offsetof(RispostaLavoro, tentativi) == 8, "tries at bytes 8-15");
static_assert(offsetof(RispostaLavoro, nonce) == 16, "nonce slots from byte 16");
static_assert(sizeof(RispostaLavoro::nonce[0]) == 16, "one 128-bit nonce per slot");
static_assert(sizeof(RispostaLavoro) == 4112, "RispostaLavoro is 4112 bytes");
#endif

#endif /* POSEIDON_GPU_H */
