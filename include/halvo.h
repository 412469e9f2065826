/*
 * halvo: exact, fast evaluation of a binarised, gated network stored in a
 * model file, turning a 32-byte seed and a 32-bit nonce into a 32-byte digest.
 *
 * The digest of a model, seed and nonce is the same on every x86-64
 * processor. The library keeps no state of its own beyond the kernel variant
 * chosen when it is loaded: it starts no threads, takes no locks, reads no
 * environment and prints nothing.
 *
 * No function tests its pointer arguments; the caller guarantees the sizes
 * stated on each one.
 */
#ifndef HALVO_H
#define HALVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(HALVO_BUILDING_LIBRARY)
#define HALVO_API __attribute__((visibility("default")))
#else
#define HALVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by halvo_open. */
#define HALVO_OK 0
#define HALVO_ERR_OPEN (-1)   /* open() failed */
#define HALVO_ERR_SIZE (-2)   /* fstat() failed, or the file is shorter than its 24-byte header */
#define HALVO_ERR_MAP (-3)    /* mmap() failed */
#define HALVO_ERR_FORMAT (-4) /* bad magic, a bad dimension, or the size is not 24 + 6*L*N*M */

/*
 * An open model, or a closed one (every field zero). The caller allocates and
 * owns the record; the field order is part of the interface.
 *
 * A model file is a 24-byte little-endian header ("HLVO1\0\0\0", then layers,
 * dim and hidden as int32, then 4 reserved bytes) followed by 3*L*N*M int16
 * weights: per layer W1 (M x N), W2 (M x N) and W3 (N x M), row-major.
 */
typedef struct halvo_model {
  int32_t layers;         /* L > 0 */
  int32_t dim;            /* N > 0, a multiple of 64 */
  int32_t hidden;         /* M > 0 */
  const int16_t *weights; /* first weight, base + 24; read in place */
  size_t size;            /* file size in bytes, also the mapping's length */
  uint64_t fingerprint;   /* halvo_fnv64 of the whole file */
  void *base;             /* start of the read-only mapping; NULL when closed */
} halvo_model;

/*
 * Opens, maps and validates the model file at `path` and fills `*model`.
 *
 * The record is cleared first, whatever it held; on any failure it is left
 * all zero and nothing stays mapped. The file descriptor is closed before the
 * call returns, on every path. On HALVO_OK the record owns one read-only
 * shared mapping of the whole file until halvo_close.
 *
 * The file must not be truncated or rewritten in place while a record maps
 * it: the mapping is shared, so a shrunk file faults any reader of the lost
 * pages and a rewritten one changes the weights under the fingerprint.
 * Replace a model by writing a new file and renaming it over the old one.
 *
 * Calling halvo_open on an open record without halvo_close leaks its mapping.
 * halvo_open and halvo_close must not overlap any other call on the record.
 */
HALVO_API int halvo_open(const char *path, halvo_model *model);

/*
 * Releases the mapping of an open record and clears it. On a closed
 * (all-zero) record it does nothing harmful.
 */
HALVO_API void halvo_close(halvo_model *model);

/*
 * FNV-1a over the whole little-endian 64-bit words of `data`: one XOR and one
 * multiplication per 8 bytes. The len % 8 trailing bytes are never read; a
 * len below 8 returns the offset basis without touching `data`.
 */
HALVO_API uint64_t halvo_fnv64(const void *data, size_t len);

/*
 * Expands the 32-byte `seed` and `nonce` into a vector of +1/-1 elements:
 * writes exactly (count / 64) * 64 elements of `out` (none when count < 64),
 * one xoshiro256** output per block of 64. All 32 seed bytes are read, and
 * read before anything is written, so `out` may overlap the seed.
 */
HALVO_API void halvo_expand(const void *seed, uint32_t nonce, int16_t *out, int32_t count);

/*
 * Writes the 32-byte digest of `seed` and `nonce` under `model`, which must be
 * open or closed (all zero; the digest is then 32 zero bytes). `seed` and
 * `digest` may be the same buffer. Any number of threads may evaluate at
 * once, on one record or several, each with its own digest buffer.
 *
 * The call takes 6*dim + 10*hidden bytes of scratch from malloc. If that
 * memory cannot be had it frees what it obtained, writes nothing to `digest`
 * and calls abort(): the function has no way to report failure, and a digest
 * left behind would pass for a computed one.
 */
HALVO_API void halvo_eval(const halvo_model *model, const void *seed, uint32_t nonce, void *digest);

#ifdef __cplusplus
}
#endif

#endif /* HALVO_H */
