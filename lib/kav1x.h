/* KAV1X compression library: public C interface.
 *
 * Stateless stream functions over caller-owned memory. Every function that can
 * fail returns 0 (KAV_E_OK) or a negative KAV_E_* code; `out_len` is an in/out
 * length as documented per function. */
#ifndef KAV1X_H
#define KAV1X_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAV_VERSION 0x2020
#define KAV_VERSION_STRING "2.02"

#define KAV_E_OK 0
#define KAV_E_ERROR (-1)
#define KAV_E_INPUT_OVERRUN (-4)
#define KAV_E_OUTPUT_OVERRUN (-5)
#define KAV_E_LOOKBEHIND_OVERRUN (-6)
#define KAV_E_EOF_NOT_FOUND (-7)
#define KAV_E_INPUT_NOT_CONSUMED (-8)

/* Work memory each compressor needs; decoders and the optimizer need none. */
#define KAV1X_1_MEM_COMPRESS ((uint32_t)65536)
#define KAV1X_1_15_MEM_COMPRESS ((uint32_t)131072)
#define KAV1X_999_MEM_COMPRESS ((uint32_t)458752)

/* Room any compressor may need for x input bytes. */
#define KAV1X_MAX_COMPRESSED_SIZE(x) ((x) + (x) / 16 + 64 + 3)

/* Progress-callback record: pointer-sized fields owned by the caller. The
 * library reads only `progress`; a null record or null `progress` means no
 * reports. */
typedef struct kav_callback kav_callback;
typedef void (*kav_progress_fn)(kav_callback *self, uint32_t in_bytes, uint32_t out_bytes, int flags);
struct kav_callback {
    void *user_alloc;
    void *user_free;
    kav_progress_fn progress;
    void *user1;
    void *user2;
    void *user3;
};

int kav_init(int version, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8, int s9);
unsigned kav_version(void);
const char *kav_version_string(void);
const char *kav_about_string(void);

uint32_t kav_adler32(uint32_t adler, const uint8_t *buf, uint32_t len);
uint32_t kav_crc32(uint32_t crc, const uint8_t *buf, uint32_t len);
unsigned kav_align_gap(const void *ptr, unsigned size);

int kav1x_1_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
int kav1x_1_15_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
int kav1x_decompress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
int kav1x_decompress_safe(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
int kav1x_optimize(uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
int kav1x_999_compress_level(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem,
                             const uint8_t *dict, uint32_t dict_len, kav_callback *cb, int level);

/* The fast decoder with output capacity as the only guard: `*out_len` is the
 * capacity on entry (as for kav1x_decompress_safe). It never writes outside
 * out[0, capacity) nor reads outside in[0, in_len), whatever the stream holds,
 * and decodes every valid stream exactly as kav1x_decompress does. Damage is
 * reported as some negative code, not necessarily the one the safe decoder
 * would give. This is the decoder the program uses when checks are off. */
int kav1x_decompress_guarded(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);

/* The bounds-checking decoder for input and output that do not overlap: for every input the
 * same result code, length and bytes out[0, *out_len) as kav1x_decompress_safe with the same
 * capacity, but the bytes of out[*out_len, capacity) may be overwritten with scratch. Faster;
 * overlapping buffers are decoded exactly as kav1x_decompress_safe decodes them. */
int kav1x_decompress_safe_scratch(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);

#ifdef __cplusplus
}
#endif

#endif
