/* KAV1X compression library: public C interface.
 *
 * Stateless functions over caller-owned memory. They allocate nothing, and the
 * library has no writable data: nothing is kept between calls, every function
 * is reentrant, and concurrent calls from any number of threads are safe as
 * long as each call has its own output and work memory (and kav1x_optimize its
 * own stream, which it rewrites); inputs may be shared, being only read.
 *
 * Results: 0 (KAV_E_OK) or one of the negative KAV_E_* codes; callers treat
 * every non-zero result as failure; kav_result_name() names each. The .kav
 * container, with threads of its own, is in kav1x_container.h. Stream functions share one shape:
 * (in, in_len, out, out_len, wrkmem), `out_len` being an in/out length as
 * stated at each function. Lengths are byte counts. */
#ifndef KAV1X_H
#define KAV1X_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version. KAV_VERSION packs it in 16 bits: the major number in
 * the top 4 bits, the minor in the next 8 and the patch in the low 4, as
 * (MAJOR << 12) | (MINOR << 4) | PATCH. 0x2020 is version 2.2.0, the version
 * of the library's pkg-config and CMake packages and of its shared library
 * file; the soname carries the major.
 * KAV_VERSION_STRING is the major and the minor in two hexadecimal digits,
 * "2.02"; the listings print a header's version numbers as "%1x.%03x" of
 * (v >> 12) and (v & 0xfff), 0x2020 as "2.020". */
#define KAV_VERSION 0x2020
#define KAV_VERSION_MAJOR 2
#define KAV_VERSION_MINOR 2
#define KAV_VERSION_PATCH 0
#define KAV_VERSION_STRING "2.02"

#define KAV_E_OK 0
#define KAV_E_ERROR (-1)              /* kav_init: a check failed; 999 compressor: level outside 1..9 */
#define KAV_E_INPUT_OVERRUN (-4)      /* the stream needs more input than given, or ends past it */
#define KAV_E_OUTPUT_OVERRUN (-5)     /* the output would exceed its capacity (or, in place, reach unread input) */
#define KAV_E_LOOKBEHIND_OVERRUN (-6) /* a match reaches before the start of the output */
#define KAV_E_EOF_NOT_FOUND (-7)      /* the input ends without an end marker */
#define KAV_E_INPUT_NOT_CONSUMED (-8) /* bytes follow the end marker */
/* -2 and -3 are not used. */

/* The nine configuration numbers kav_init() compares with its own, in order.
 * They are fixed numbers of this interface, compared, not measured: a caller
 * passes them (or -1 each) as kav_init(KAV_VERSION, KAV_INIT_ARGS). */
#define KAV_INIT_ARG1 2
#define KAV_INIT_ARG2 4
#define KAV_INIT_ARG3 4
#define KAV_INIT_ARG4 4
#define KAV_INIT_ARG5 4
#define KAV_INIT_ARG6 4
#define KAV_INIT_ARG7 4
#define KAV_INIT_ARG8 4
#define KAV_INIT_ARG9 24
#define KAV_INIT_ARGS                                                                                  \
    KAV_INIT_ARG1, KAV_INIT_ARG2, KAV_INIT_ARG3, KAV_INIT_ARG4, KAV_INIT_ARG5, KAV_INIT_ARG6, KAV_INIT_ARG7, \
        KAV_INIT_ARG8, KAV_INIT_ARG9

/* Work memory each compressor needs, in bytes: 4-byte aligned for the fast
 * compressors, at any address for KAV1X-999. The decoders and the optimizer
 * need none (pass NULL). */
#define KAV1X_1_MEM_COMPRESS ((uint32_t)65536)
#define KAV1X_1_15_MEM_COMPRESS ((uint32_t)131072)
#define KAV1X_999_MEM_COMPRESS ((uint32_t)458752)

/* Room any compressor may need for x input bytes: the compressors never test
 * the size of their output, so `out` must hold this many bytes. It is also the
 * buffer size for decoding a library stream in place (see the decoders). With
 * 32-bit arithmetic the macro is right for x up to KAV1X_MAX_INPUT_SIZE, the
 * largest input whose bound fits 32 bits (4042322097 bytes), which is also the
 * largest input a compressor takes; kav1x_max_compressed_size() checks it. */
#define KAV1X_MAX_COMPRESSED_SIZE(x) ((x) + (x) / 16 + 64 + 3)
#define KAV1X_MAX_INPUT_SIZE ((uint32_t)0xF0F0F0B1)

/* Progress-callback record: pointer-sized fields owned by the caller. The
 * library reads only `progress`; a null record or null `progress` means no
 * reports. Only kav1x_999_compress_level() reports, on the calling thread:
 * as it goes, each time the input it has consumed passes the next multiple
 * of 1024 bytes (counted from 0; one call per mark passed, so at most one per
 * KiB of input and about in_len / 1024 in all), and once at the end with the
 * whole input and the stream's length. `in_bytes` and `out_bytes` are the
 * input consumed and the output written so far, never decreasing; `flags` is
 * always 0 (no flag is defined). `self` is the record given, so a caller may
 * embed it at the start of a record of its own. */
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

/* ---- Frame */

/* Start-up self-check. `version` must be non-zero; each of s1..s9 is -1 (not
 * checked) or must equal the library's value, KAV_INIT_ARG1 .. KAV_INIT_ARG9
 * (2, 4, 4, 4, 4, 4, 4, 4, 24). Then checks byte order and misaligned loads.
 * KAV_E_OK or KAV_E_ERROR. The other functions do not depend on it having
 * run. */
int kav_init(int version, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8, int s9);
/* KAV_VERSION (0x2020). */
unsigned kav_version(void);
/* The name of a result code, as "KAV_E_INPUT_OVERRUN"; "KAV_E_UNKNOWN" for a
 * value that is none of them. A static string; thread-safe. */
const char *kav_result_name(int result);
/* KAV_VERSION_STRING ("2.02"), a static string. */
const char *kav_version_string(void);
/* The library's about text ("2.02" in this build), a static string. */
const char *kav_about_string(void);

/* Adler-32 of buf[0, len), continuing the sum `adler` (1 starts a new one;
 * pass a previous result to continue it). A null `buf` returns 1. */
uint32_t kav_adler32(uint32_t adler, const uint8_t *buf, uint32_t len);
/* CRC-32 (reflected polynomial 0xEDB88320) of buf[0, len), continuing `crc`
 * (0 starts a new one; pass a previous result to continue it). A null `buf`
 * returns 0. */
uint32_t kav_crc32(uint32_t crc, const uint8_t *buf, uint32_t len);
/* Bytes to add to `ptr` to reach the next multiple of `size` (>= 1); 0 when it
 * is one already. */
unsigned kav_align_gap(const void *ptr, unsigned size);
/* KAV1X_MAX_COMPRESSED_SIZE(len), or 0 when len is above
 * KAV1X_MAX_INPUT_SIZE (no compressor takes such an input). */
uint32_t kav1x_max_compressed_size(uint32_t len);

/* ---- Compressors
 *
 * Each reads in[0, in_len) and writes one complete stream, end marker
 * included, to `out`, which must hold KAV1X_MAX_COMPRESSED_SIZE(in_len) bytes
 * (never tested); `*out_len` receives the stream's length (its value on entry
 * is not read). `in` and `out` must not overlap. Any stream decodes with any
 * of the decoders below. */

/* The fast compressor (method KAV1X-1). `wrkmem`: KAV1X_1_MEM_COMPRESS bytes,
 * read and written; a table of earlier positions that need not be cleared:
 * whatever it holds, every entry is tested before use, so the stream is always
 * correct. The stream depends on the input and on that table's content on
 * entry (what earlier calls left in it); zero-fill the work memory before each
 * call to make it depend on the input alone. Always KAV_E_OK. */
int kav1x_1_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
/* The same with a table twice as large (method KAV1X-1(15)): `wrkmem` is
 * KAV1X_1_15_MEM_COMPRESS bytes, with the same rules. Always KAV_E_OK. */
int kav1x_1_15_compress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
/* The slow, thorough compressor (method KAV1X-999), `level` 1..9 (else
 * KAV_E_ERROR, nothing written). `wrkmem`: KAV1X_999_MEM_COMPRESS bytes of any
 * content, set up afresh by every call: the stream depends only on the input,
 * the dictionary and the level. `dict`, `dict_len`: a preset dictionary (NULL,
 * 0 for none), whose last bytes matches may reach into; the checking decoders
 * refuse a match that reaches before `out`, so they decode only streams made
 * without one. `cb`: progress reports as input is consumed (NULL for none). Its
 * streams may be rewritten by kav1x_optimize. KAV_E_OK. */
int kav1x_999_compress_level(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem,
                             const uint8_t *dict, uint32_t dict_len, kav_callback *cb, int level);

/* Rewrites the stream in[0, in_len) in place, at the same length, into fewer
 * instructions, decoding it into `out` as it goes. `*out_len`: on entry the
 * stream's decoded length (the capacity of `out`), on return the bytes
 * decoded. Only for streams this library has just made: it performs none of
 * the checking decoder's tests. KAV_E_OK when the end marker ends the input;
 * on any other result the stream and `out` may be partly rewritten. `wrkmem`
 * is ignored. */
int kav1x_optimize(uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);

/* ---- Decoders
 *
 * Each decodes one whole stream in[0, in_len) to `out`; `wrkmem` is ignored
 * (pass NULL). For the checking decoders `*out_len` is the capacity of `out`
 * on entry and, on every return, success or failure, the number of bytes
 * decoded; the decoded bytes are out[0, *out_len). KAV_E_OK when the end
 * marker ends the input exactly; anything else is a failure.
 *
 * Decoding in place: the input may lie inside the output area, as when a
 * stream is read into the end of a buffer and decoded into its start. Then a
 * checking decoder never writes over input it has not read yet: an instruction
 * that would stops the decoder with KAV_E_OUTPUT_OVERRUN before it writes any
 * byte of that instruction, and the bytes before it are those the decoder
 * gives from a separate buffer. A stream made by this library's compressors,
 * of decoded length n, placed at the end of a buffer of
 * KAV1X_MAX_COMPRESSED_SIZE(n) bytes whose start is `out`, always decodes. */

/* The checking decoder. Whatever the stream holds, it reads nothing outside
 * in[0, in_len), writes nothing outside out[0, capacity) and nothing past the
 * bytes it reports (out[*out_len, capacity) is left as it was), and never
 * copies from before `out`. Damage gives KAV_E_INPUT_OVERRUN,
 * KAV_E_OUTPUT_OVERRUN, KAV_E_LOOKBEHIND_OVERRUN, KAV_E_EOF_NOT_FOUND or
 * KAV_E_INPUT_NOT_CONSUMED, each test in a fixed order, so the code and the
 * length are exact. */
int kav1x_decompress_safe(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
/* The checking decoder for input and output apart, and faster. For every
 * input it gives the result code, `*out_len` and bytes out[0, *out_len) that
 * kav1x_decompress_safe gives with the same capacity, reads nothing outside
 * in[0, in_len) and writes nothing outside out[0, capacity), but may leave
 * scratch anywhere in out[*out_len, capacity). Buffers that overlap are decoded
 * exactly as kav1x_decompress_safe decodes them (no scratch; in-place rules
 * above). */
int kav1x_decompress_safe_scratch(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
/* The decoder with the memory guards only. It reads nothing outside
 * in[0, in_len) and writes nothing outside out[0, capacity) whatever the
 * stream holds (in place, scratch stays below the unread input), and decodes
 * every stream kav1x_decompress_safe accepts to the same bytes and length, with
 * KAV_E_OK. Damage gives some negative code, not necessarily the one the
 * checking decoder gives; out[*out_len, capacity) may hold scratch. */
int kav1x_decompress_guarded(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);
/* The decoder without tests, for trusted input only: the caller vouches for
 * an intact stream and room for its output, which it writes exactly (nothing
 * past the bytes it reports; a library stream decodes in place as above).
 * `*out_len` is set to 0 on entry without being read, and to the bytes decoded
 * when it meets the end marker; then KAV_E_OK, KAV_E_INPUT_NOT_CONSUMED when
 * input follows the marker, or KAV_E_INPUT_OVERRUN when the marker lies past
 * in_len. A damaged stream may make it read and write anywhere. */
int kav1x_decompress(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len, void *wrkmem);

#ifdef __cplusplus
}
#endif

#endif
