/* KAV1X container library: .kav files from C.
 *
 * A .kav file is a sequence of members; each member is a 9-byte signature, a
 * header (name, mode, time, method, level, filter, flags, header checksum) and
 * a stream of block records ended by a zero length. Every block holds up to
 * KAV_BLOCK_SIZE bytes of input, compressed from a cleared dictionary into one
 * KAV1X stream (or stored when that is not smaller), with the checksums the
 * header's flags ask for. All integers in the file are big-endian.
 *
 * Three kinds of context:
 *   kav_writer  makes members: header and blocks, from input pushed in buffers
 *               of any size or read from a descriptor;
 *   kav_reader  reads members back: container bytes pushed in pieces of any
 *               size or read from a descriptor, decoded data copied out or
 *               handed out block by block in place;
 *   kav_walker  lists members and block records without decoding, over a
 *               buffer, a descriptor or a read-at callback.
 * and one-shot calls for whole buffers.
 *
 * Threads. A writer or reader created with `workers` N > 1 codes up to 2N
 * blocks at once on N worker threads (and, reading from a descriptor, one
 * reader thread), always delivering results in block order: the bytes and the
 * statuses are those of N = 1 for every N. N = 1 creates no thread. When
 * threads or their memory cannot be had, a context runs as with N = 1, with
 * the same results. The library keeps no writable data of its own: a context
 * may be used by one thread at a time (any thread, one after another), and
 * separate contexts are independent. Library threads have a small fixed stack
 * (24 KiB; the block coding takes about 8 KiB) and block every asynchronous
 * signal, so signals reach the caller's threads.
 *
 * Memory. Contexts are allocated by the library (malloc, and page mappings
 * for block memory) when created and hold all their memory until freed:
 * nothing is allocated per member or per block. A writer or reader takes a
 * fixed part of under 64 KiB (its records, and a reader thread's stack) plus,
 * per worker, two blocks in flight of KAV_BLOCK_SIZE + KAV_MAX_PACKED_BLOCK
 * bytes (544 KiB each, whole pages), a writer's compressor work memory (64,
 * 128 or 448 KiB by method) and a thread stack: at most 1.5 MiB per worker.
 * With N = 1 it is one block and one work memory, and no thread.
 *
 * Statuses. Every function that can fail returns a kav_status: KAV_S_OK (0),
 * a positive event, or a negative error. kav_status_message() names each.
 * After an error a writer or reader stays failed (every call returns the same
 * error) until it is reset; a walker stops.
 *
 * Example: a buffer to a .kav and back.
 *
 *   kav_writer_settings ws = {0, 0, KAV_CHECK_DATA, 0, 4};   level 3, 4 workers
 *   kav_member_info m = {"notes.txt", 0100644, mtime, 0};
 *   size_t cap = kav_compress_bound(len, strlen(m.name)), n;
 *   kav_compress(&ws, &m, data, len, kav, cap, &n);          n bytes of .kav
 *
 *   kav_reader_settings rs = {KAV_READ_DECODE, 1, 0, 4};
 *   kav_reader *r;  kav_reader_create(&rs, &r);
 *   kav_in in = {kav, n, 0};  kav_out out = {buf, sizeof buf, 0};
 *   for (;;) {
 *       kav_status s = kav_read(r, &out, &in, 1);          all input given: end 1
 *       if (s == KAV_S_OK) { use(buf, out.pos); out.pos = 0; continue; }  buffer full
 *       if (s == KAV_S_HEADER) puts(kav_reader_header(r)->name);
 *       if (s == KAV_S_END || s < 0) break;                 done, or damage
 *   }
 *   use(buf, out.pos);  kav_reader_free(r);
 *
 * Example: a file to a .kav on a descriptor, without a copy (the README has the
 * whole program, with its reading side).
 *
 *   kav_writer *w;  kav_writer_create(&ws, &w);
 *   kav_writer_set_fd(w, in_fd);  kav_status s = kav_writer_begin(w, &m);
 *   while (s == KAV_S_OK) {                  header, each block's record and data, end marker
 *       const void *piece;  size_t len;
 *       s = kav_write_view(w, NULL, 1, &piece, &len);
 *       if (s >= 0) write_all(out_fd, piece, len);
 *   }
 *   kav_writer_free(w);                      s: KAV_S_MEMBER_END, or the error */
#ifndef KAV1X_CONTAINER_H
#define KAV1X_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include "kav1x.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Format constants */

#define KAV_MAGIC_SIZE 9            /* the signature: 89 4B 41 56 00 0D 0A 1A 0A */
#define KAV_BLOCK_SIZE 262144u      /* input bytes per block (the last of a member may be shorter) */
#define KAV_MAX_BLOCK_SIZE 0x4000000u /* a larger length field is damage; a block above KAV_BLOCK_SIZE
                                       * but not above this is one this library cannot decode */
#define KAV_MAX_PACKED_BLOCK 278595u /* KAV1X_MAX_COMPRESSED_SIZE(KAV_BLOCK_SIZE) */
#define KAV_NAME_MAX 255            /* bytes of a stored name */
#define KAV_WRITER_VERSION 0x1020   /* written in every header; also the highest version a reader takes */

/* Methods, as stored in the header. The level digit 1..9 chooses one (see
 * kav_writer_settings.level). */
#define KAV_METHOD_1 1    /* "KAV1X-1", the fast compressor */
#define KAV_METHOD_1_15 2 /* "KAV1X-1(15)", the fast compressor with a larger dictionary */
#define KAV_METHOD_999 3  /* "KAV1X-999", the thorough compressor, levels 7..9 */

/* The header's flag word. */
#define KAV_F_ADLER32_D 0x00000001u     /* each block: Adler-32 of its decoded data */
#define KAV_F_ADLER32_P 0x00000002u     /* each compressed block: Adler-32 of its compressed data */
#define KAV_F_SRC_STDIN 0x00000004u     /* written from standard input: readers ignore the mode */
#define KAV_F_DST_STDOUT 0x00000008u    /* written to standard output */
#define KAV_F_WRITER_MARK1 0x00000010u  /* always set by writers */
#define KAV_F_WRITER_MARK2 0x00000020u  /* always set by writers */
#define KAV_F_EXTRA_FIELD 0x00000040u   /* an extra field follows the header (never written) */
#define KAV_F_CRC32_D 0x00000100u       /* each block: CRC-32 of its decoded data */
#define KAV_F_CRC32_P 0x00000200u       /* each compressed block: CRC-32 of its compressed data */
#define KAV_F_PARTS 0x00000400u         /* one of several members written for several inputs */
#define KAV_F_FILTER_FIELD 0x00000800u  /* the header has a filter field */
#define KAV_F_HEADER_CRC32 0x00001000u  /* header checksum is CRC-32, not Adler-32 */
#define KAV_F_NAME_PATH 0x00002000u     /* the name is a relative path, not a base name */
#define KAV_F_RESERVED_MASK 0x000FC000u /* undefined: readers refuse them */
#define KAV_F_CHARSET_MASK 0x00F00000u  /* character set of the name (3 as written) */
#define KAV_F_SYSTEM_MASK 0xFF000000u   /* writer's system code (14 as written) */

/* ---- Statuses */

typedef enum kav_status {
    KAV_S_OK = 0, /* success; for streaming calls: call again with more input or room */

    /* Events of a reader (and walker), each returned once, in file order. */
    KAV_S_SIGNATURE = 1,  /* a member's signature was read; its header comes next */
    KAV_S_HEADER = 2,     /* the member's header was read: kav_reader_header() */
    KAV_S_MEMBER_END = 3, /* the member's end marker was read and all its data given out */
    KAV_S_END = 4,        /* no further member: the input ended right after one */
    KAV_S_END_TRAILING_ZEROS = 5,   /* no further member: only zero bytes followed the last one */
    KAV_S_END_TRAILING_GARBAGE = 6, /* no further member: bytes that are not a signature followed the
                                     * last one (whatever they hold is not read) */
    KAV_S_BLOCK = 7, /* a walker's block record, or a decoded block handed out in place */

    /* Damage found in a signature or header: -1 .. -16. */
    KAV_S_NOT_KAV = -1,                /* not a signature (the first member), or too short */
    KAV_S_HEADER_CHECKSUM = -2,        /* the header's checksum does not match */
    KAV_S_HEADER_CORRUPTED = -3,       /* a header field or the extra field is impossible */
    KAV_S_HEADER_DOS_TO_UNIX = -4,     /* the signature shows a line-end conversion ... */
    KAV_S_HEADER_DOS_TO_MAC = -5,
    KAV_S_HEADER_UNIX_TO_MAC = -6,
    KAV_S_HEADER_MAC_TO_UNIX = -7,
    KAV_S_HEADER_UNIX_TO_DOS = -8,
    KAV_S_HEADER_LINE_ENDS = -9,
    KAV_S_HEADER_DOS_EOF = -10,
    KAV_S_HEADER_7BIT = -11,           /* ... a channel that dropped the top bit ... */
    KAV_S_HEADER_TEXT_MODE = -12,      /* ... or some other text-mode damage */
    KAV_S_UNKNOWN_FLAGS = -13,         /* flags this format version does not define */
    KAV_S_UNKNOWN_METHOD = -14,
    KAV_S_UNKNOWN_LEVEL = -15,
    KAV_S_NEWER_VERSION = -16,         /* needs a reader newer than KAV_WRITER_VERSION */

    /* Damage found in a block record. */
    KAV_S_SPLIT_FILE = -17,      /* a split marker: a split file, which this library does not read */
    KAV_S_CORRUPTED = -18,       /* impossible lengths */
    KAV_S_BLOCK_TOO_LARGE = -19, /* a block above KAV_BLOCK_SIZE (not damage, but not readable here) */
    KAV_S_PACKED_CHECKSUM = -20, /* the compressed data do not match their checksum */
    KAV_S_DATA_VIOLATION = -21,  /* the compressed data do not decode to the block's length */
    KAV_S_CHECKSUM = -22,        /* the decoded data do not match their checksum */
    KAV_S_INVALID_FILTER = -23,  /* a filter number above 16 */

    /* The input. */
    KAV_S_TRUNCATED = -24,   /* the input ended inside a signature, header or block */
    KAV_S_READ_FAILED = -25, /* reading the descriptor failed: kav_reader_errno() / kav_writer_errno() */

    /* The library. */
    KAV_S_COMPRESS_FAILED = -26, /* a compressor failed (an internal error) */
    KAV_S_OPTIMIZE_FAILED = -27, /* the optimizer failed (an internal error) */
    KAV_S_NO_MEMORY = -28,       /* memory could not be had */
    KAV_S_BAD_ARGUMENT = -29,    /* a setting out of range, a null pointer, or a call out of order */
    KAV_S_TOO_SMALL = -30        /* a one-shot call's output capacity is too small */
} kav_status;

/* The text the kavp program prints for a status, as "Checksum error" or
 * "ignoring trailing garbage in kavp file" ("read error" for
 * KAV_S_READ_FAILED, whose reason is the system's error number; "Internal
 * error" for KAV_S_BAD_ARGUMENT; a short description for the events); a
 * static string, "unknown status" for a value not listed. Thread-safe. */
const char *kav_status_message(int status);

/* ---- Headers */

/* One member's header as read (or as a writer made it). Plain data: it may be
 * copied, stored, and given to kav_reader_begin_blocks() in another process. */
typedef struct kav_header {
    uint32_t writer_version, library_version, needed_version;
    uint32_t method;       /* KAV_METHOD_* */
    uint32_t level;        /* 1..9; a stored 0 replaced by the method's default (3, 1, 9) */
    uint32_t flags;        /* KAV_F_* */
    uint32_t filter;       /* 0 none, 1..16 the delta distance */
    uint32_t mode;         /* the stored mode word (0 when none or with KAV_F_SRC_STDIN) */
    uint32_t mtime_lo, mtime_hi; /* the stored time's two words */
    int64_t mtime;         /* the stored time in seconds since 1970, 0 when none or outside
                            * the signed 32-bit range */
    uint32_t header_sum, extra_len, extra_sum; /* as read */
    uint32_t notes;        /* KAV_NOTE_* */
    uint32_t name_len;     /* bytes of `name` */
    char name[KAV_NAME_MAX + 1]; /* the stored name cleaned as kav_clean_name() cleans it (a name it
                                  * refuses reads as ""), zero-terminated */
    char method_text[16];  /* "KAV1X-1", "KAV1X-1(15)", "KAV1X-999" or "KAV1X-999/8"; "unknown"
                            * for a method no writer has */
    uint64_t header_size;  /* bytes of signature and header (and extra field) in the file */
} kav_header;
/* A refused header (a header error from a reader) holds the fields read
 * before the damage was found, its method text and level resolved as for a
 * good header. */

#define KAV_NOTE_EXTRA_FIELD 1u   /* a valid extra field was passed over */
#define KAV_NOTE_UNKNOWN_FLAGS 2u /* undefined flags, accepted because the reader was told to
                                   * (the extra field is then not read) */
#define KAV_NOTE_DEFAULT_LEVEL 4u /* the stored level was 0: `level` is the method's default */

/* Cleans a stored name as readers do: a relative path with '/' separators,
 * no drive, no leading separators, no "." components and no ".." (refused).
 * Writes at most `size` bytes with the terminator to `out`. Returns the
 * number of separators left, or -1 when the name is refused (`out` is then
 * ""). Thread-safe. */
int kav_clean_name(const char *name, char *out, size_t size);

/* Cleans a path given for storing (with KAV_F_NAME_PATH) as the program does:
 * a relative path with '/' separators, no drive, no leading separators, "."
 * components dropped and each ".." taking away the component before it (never
 * climbing above the start). Writes at most `size` bytes with the terminator
 * to `out`. Returns the number of separators left, or -1 when the result does
 * not fit (`out` is then ""). A result without separators keeps no directory:
 * the program then stores the base name instead. Thread-safe. */
int kav_clean_path(const char *path, char *out, size_t size);

/* ---- Writing */

typedef struct kav_writer_settings {
    int level;    /* 0 (as 3) or the level digit 1..9: 1 KAV1X-1(15), 2..6 KAV1X-1 (level byte 5),
                   * 7..9 KAV1X-999 at that level */
    int filter;   /* 0 none, or the delta distance 1..16 */
    int checksum; /* KAV_CHECK_*; KAV1X-999 always carries at least KAV_CHECK_DATA */
    int crc32;    /* 0, or 1: CRC-32 in place of Adler-32, header included */
    int workers;  /* >= 1; more than 1024 are taken as 1024 */
} kav_writer_settings;

#define KAV_CHECK_NONE 0   /* no block checksums */
#define KAV_CHECK_DATA 1   /* each block: checksum of its decoded data (the default) */
#define KAV_CHECK_PACKED 2 /* also of each compressed block's compressed data */

/* What a writer stores about the data of one member. */
typedef struct kav_member_info {
    const char *name; /* the stored name, NULL or "" for none; at most KAV_NAME_MAX bytes, stored
                       * as given (clean it first; set KAV_F_NAME_PATH when it is a path) */
    uint32_t mode;    /* the stored mode word, 0 for none: permission bits | 0100400 for a file */
    int64_t mtime;    /* seconds since 1970, 0 for none; the high word is stored as 0 when negative */
    uint32_t flags;   /* any of KAV_F_SRC_STDIN, KAV_F_DST_STDOUT, KAV_F_PARTS, KAV_F_NAME_PATH */
} kav_member_info;

/* Buffers of a streaming call: the library reads src[pos, size) or writes
 * dst[pos, size) and advances `pos` by what it used. */
typedef struct kav_in {
    const void *src;
    size_t size;
    size_t pos;
} kav_in;
typedef struct kav_out {
    void *dst;
    size_t size;
    size_t pos;
} kav_out;

typedef struct kav_writer kav_writer;

/* Creates a writer; KAV_S_OK and *w, or KAV_S_BAD_ARGUMENT (a setting out of
 * range), KAV_S_NO_MEMORY (*w is then NULL). The settings are copied. Its
 * memory and worker threads are had here; when they cannot be had the writer
 * runs with one, with the same results. */
kav_status kav_writer_create(const kav_writer_settings *s, kav_writer **w);
/* Frees a writer and its threads; NULL is allowed. */
void kav_writer_free(kav_writer *w);
/* Drops any member in progress and any error; the writer can begin a new
 * one. Its settings, descriptor choice and memory stay. */
void kav_writer_reset(kav_writer *w);

/* Begins a member: its signature and header are the first output. `m` (NULL:
 * no name, mode or time) is read during the call only. KAV_S_BAD_ARGUMENT
 * for a name above KAV_NAME_MAX bytes, another flag, or a member still in
 * progress; the writer's error when it has failed. */
kav_status kav_writer_begin(kav_writer *w, const kav_member_info *m);
/* The header of the member begun last, as it is written (header_sum and
 * header_size included); valid until the next kav_writer_begin(). */
const kav_header *kav_writer_header(const kav_writer *w);

/* Streaming: takes input from `in` (NULL: none) and writes the member's
 * bytes to `out`. With `end` 0 more input follows; with `end` 1 `in` holds
 * the rest of the member's input. Returns KAV_S_OK while there is more to
 * do (call again: with more input when in->pos reached in->size, with room
 * when out->pos reached out->size), KAV_S_MEMBER_END once the end marker has
 * been written to `out` (the writer then takes the next kav_writer_begin()),
 * or an error. Input is copied into the block being filled, once; a block is
 * coded once it is full (or the input ends). With workers it waits for a
 * worker only when all 2N blocks are in flight or the input has ended; with
 * input used up and `end` 0 it returns at once, blocks still coding. */
kav_status kav_write(kav_writer *w, kav_out *out, kav_in *in, int end);
/* The same, without copying the output: sets *data, *len to the next piece
 * of the member (the header, a block record's fields, a block's data, the end
 * marker), which stays valid until the next call on `w` (the end marker's
 * for ever). KAV_S_OK with a piece (or, *len 0, when it needs more input),
 * KAV_S_MEMBER_END with the end marker as the last piece, or an error
 * (*len 0). A piece handed out is taken as written by the next call. */
kav_status kav_write_view(kav_writer *w, kav_in *in, int end, const void **data, size_t *len);

/* Input read from a descriptor instead: for the members begun from now on
 * (call before kav_writer_begin(); KAV_S_BAD_ARGUMENT during a member), blocks
 * are read from `fd` until it ends, and kav_write_view() or kav_write() with
 * `in` NULL (`end` is then ignored) gives the member. With workers a reader
 * thread reads ahead of them; a regular file it reads by position, from the
 * descriptor's offset on, and the offset is moved to where the input ended
 * when the member ends. A read that fails gives KAV_S_READ_FAILED at that
 * block, after every block before it. -1 goes back to pushed input. The
 * descriptor stays the caller's; it is read until the member ends. */
kav_status kav_writer_set_fd(kav_writer *w, int fd);
/* The system's error number of the last KAV_S_READ_FAILED (0 for none). */
int kav_writer_errno(const kav_writer *w);

/* The member's counts so far, of the blocks given out: blocks, decoded
 * (input) bytes, bytes of block data written (compressed or stored). */
typedef struct kav_counts {
    uint64_t blocks;
    uint64_t plain;
    uint64_t packed;
    uint64_t offset; /* bytes of the whole container given out or taken in before this member */
} kav_counts;
void kav_writer_counts(const kav_writer *w, kav_counts *c);

/* The most bytes kav_compress() writes for `len` input bytes and a name of
 * `name_len` bytes: header, block records and end marker included (a block
 * never takes more than its input and 16 bytes of record). */
uint64_t kav_compress_bound(uint64_t len, size_t name_len);
/* One member from a whole buffer: writes it to dst[0, cap) and its length to
 * *written, with the settings' workers. `m` may be NULL (no name, mode or
 * time). KAV_S_OK, KAV_S_TOO_SMALL (cap below what was needed; nothing usable
 * written, *written 0), or another error (*written 0). */
kav_status kav_compress(const kav_writer_settings *s, const kav_member_info *m, const void *src, size_t len,
                        void *dst, size_t cap, size_t *written);

/* ---- Reading */

typedef struct kav_reader_settings {
    int mode;          /* KAV_READ_DECODE, KAV_READ_TEST or KAV_READ_STEP */
    int verify;        /* 1: verify the block checksums the header carries; 0: do not (and decode
                        * with the fast guarded decoder, which still never writes out of bounds) */
    int accept_unknown_flags; /* 1: a header with undefined flags is read, noted KAV_NOTE_UNKNOWN_FLAGS */
    int workers;       /* >= 1; more than 1024 are taken as 1024; KAV_READ_STEP uses none */
} kav_reader_settings;

#define KAV_READ_DECODE 0 /* decode and give out the data */
#define KAV_READ_TEST 1   /* decode and verify (always, whatever `verify` says), give out nothing */
#define KAV_READ_STEP 2   /* only the headers and block records: the data are passed over */

typedef struct kav_reader kav_reader;

/* Creates a reader, as kav_writer_create() creates a writer. */
kav_status kav_reader_create(const kav_reader_settings *s, kav_reader **r);
/* Frees a reader and its threads (a reader thread left in a read of a
 * regular file frees its own part when that read returns); NULL is allowed. */
void kav_reader_free(kav_reader *r);
/* Back to the start of a container (the next bytes are a first member),
 * keeping settings, descriptor choice and memory; any error is dropped. */
void kav_reader_reset(kav_reader *r);

/* Streaming: takes container bytes from `in` and writes decoded data to
 * `out`. `end` 1 says `in` holds the last bytes of the container. Returns
 * KAV_S_OK when it needs more input or room (as kav_write), one of the events
 * in file order (KAV_S_SIGNATURE, KAV_S_HEADER, KAV_S_MEMBER_END, then the
 * next member's or one of the KAV_S_END* once `end` was given), or an error.
 * Every event and error comes after all the data before it was given out;
 * damage in a block gives its error after every block before it, and nothing
 * of that block or after it. After KAV_S_END* the reader takes nothing more
 * until reset (every call returns that status again). An input that ends
 * (`end` 1) inside a member gives KAV_S_TRUNCATED once every block before the
 * cut was given out. A block's stored bytes are copied into its job once, its
 * decoded bytes into `out` once. With workers it waits for a worker only when
 * all 2N blocks are in flight or the input has ended. In KAV_READ_TEST and
 * KAV_READ_STEP `out` may be NULL; in KAV_READ_DECODE it may not. */
kav_status kav_read(kav_reader *r, kav_out *out, kav_in *in, int end);
/* The same, handing each decoded block out in place: KAV_S_BLOCK with
 * *data, *len (valid until the next call on `r`), the events as above, or
 * KAV_S_OK with *len 0 when it needs input. A block handed out is taken as
 * given out by the next call. KAV_READ_TEST and KAV_READ_STEP hand out no
 * block. */
kav_status kav_read_view(kav_reader *r, kav_in *in, int end, const void **data, size_t *len);

/* Container bytes read from a descriptor instead (call after create or
 * reset, before any input; -1 goes back to pushed input; KAV_S_BAD_ARGUMENT
 * otherwise): kav_read() and kav_read_view() then take `in` NULL and ignore
 * `end`. Signatures and headers are read on the calling thread,
 * exactly the bytes they need; a member's blocks, with workers, on a reader
 * thread ahead of the workers (a regular file by position, the descriptor's
 * offset moved past the member's end marker when the member ends; after a
 * failure the offset is unspecified). With `may_seek` 1, KAV_READ_STEP (and
 * a stepped member) passes over block data by seeking, else by reading; a
 * seek that fails is a failed read. A failed read gives KAV_S_READ_FAILED,
 * the end of the file KAV_S_END* or KAV_S_TRUNCATED, each after every block
 * before it.
 * When a member ends early (an error, or a reset or free while it is read),
 * a reader thread waiting in a read of a pipe or terminal is called off; one
 * waiting in a read of a regular file (which cannot always be interrupted)
 * is left to finish that read on a duplicate descriptor of its own, touching
 * nothing of the reader's, so that the caller never waits for it. The
 * descriptor stays the caller's. */
kav_status kav_reader_set_fd(kav_reader *r, int fd, int may_seek);
/* The system's error number of the last KAV_S_READ_FAILED (0 for none). */
int kav_reader_errno(const kav_reader *r);

/* The header of the member being read, valid from KAV_S_HEADER on (and, after
 * a header error, as far as it was read) until the next member's signature
 * is read (the call after its KAV_S_MEMBER_END). */
const kav_header *kav_reader_header(const kav_reader *r);
/* Only for the member whose KAV_S_HEADER came last, before its first block:
 * pass over its block data as KAV_READ_STEP does, giving out nothing. */
kav_status kav_reader_step_member(kav_reader *r);
/* KAV_READ_STEP (or a stepped member) with pushed input: the bytes of block
 * data the caller may pass over instead of giving them (0 when the reader is
 * not at block data). */
uint64_t kav_reader_skippable(const kav_reader *r);
/* The caller moved its input on by `n` bytes (at most kav_reader_skippable())
 * without giving them: KAV_S_OK, or KAV_S_BAD_ARGUMENT. */
kav_status kav_reader_skip(kav_reader *r, uint64_t n);
/* The current member's counts (decoded and compressed bytes of the blocks
 * given out or passed so far; offset: container bytes before its signature). */
void kav_reader_counts(const kav_reader *r, kav_counts *c);
/* Container bytes taken so far. */
uint64_t kav_reader_position(const kav_reader *r);

/* Reading part of a container: puts the reader inside the block stream of a
 * member with header `h` (from a walk or an earlier read; copied), as if its
 * header had just been read; the next input is a block record (one the walk
 * gave). The run may end at any block boundary: `end` 1 there (or the end of
 * the descriptor) gives KAV_S_END; at the end marker the member ends as usual
 * and a next member may follow, read as one after a first. Only where a
 * member may begin (after create, reset or a KAV_S_MEMBER_END);
 * KAV_S_BAD_ARGUMENT there or for a header a reader refuses (method, level,
 * compressed-data checksum without its decoded-data checksum). Counts start
 * from 0 with the run. */
kav_status kav_reader_begin_blocks(kav_reader *r, const kav_header *h);

/* One-shot: decodes every member of src[0, len) into dst[0, cap), their data
 * one after the other, verifying the checksums, with `workers` (>= 1);
 * *written gets the bytes decoded (also before an error). KAV_S_END or
 * KAV_S_END_TRAILING_ZEROS on success, KAV_S_END_TRAILING_GARBAGE when bytes
 * that are not a member follow (what came before is decoded), KAV_S_TOO_SMALL,
 * or the first error. */
kav_status kav_decompress(const void *src, size_t len, void *dst, size_t cap, size_t *written, int workers);
/* The decoded size of src[0, len) from its block records, without decoding:
 * KAV_S_OK with *size, KAV_S_END_TRAILING_GARBAGE with the size of the
 * members before the garbage, or the status of the damage that stops the walk
 * (*size: the blocks before it). */
kav_status kav_decoded_size(const void *src, size_t len, uint64_t *size);

/* ---- Walking */

/* Reads up to `len` bytes at `offset` into `buf`; returns the count (fewer
 * only at the end of the data) or -1 on failure (errno set). */
typedef int64_t (*kav_read_at_fn)(void *user, uint64_t offset, void *buf, size_t len);

typedef struct kav_walk_entry {
    kav_status kind;     /* KAV_S_HEADER, KAV_S_BLOCK, KAV_S_MEMBER_END or a KAV_S_END* */
    uint64_t member;     /* number of the member, from 0 (END*: the number of members) */
    uint64_t offset;     /* in the container: the signature (HEADER), the block record (BLOCK),
                          * the end marker (MEMBER_END), the end or the trailing bytes (END*) */
    uint64_t data_offset; /* BLOCK: where its data begin; HEADER: where its first block record
                           * begins (offset + header_size) */
    uint64_t plain_offset; /* BLOCK: its decoded offset in the member; MEMBER_END: the member's
                            * decoded size */
    uint32_t plain_len;  /* BLOCK: decoded length */
    uint32_t packed_len; /* BLOCK: stored length (equal to plain_len for a stored block) */
    uint32_t sums;       /* BLOCK: the KAV_F_*_D and KAV_F_*_P flags of the checksums it carries */
    const kav_header *header; /* the member's header, valid until the next call; NULL for END* */
} kav_walk_entry;

typedef struct kav_walker kav_walker;

/* A walker over a buffer (kept by the caller while walking), a descriptor
 * (read with pread, never moved; kept open by the caller), or a callback
 * (called on the walking thread only). KAV_S_OK with *w, KAV_S_BAD_ARGUMENT,
 * KAV_S_NO_MEMORY. A walker takes about 5 KiB and creates no thread. */
kav_status kav_walker_create_buffer(const void *src, size_t len, kav_walker **w);
kav_status kav_walker_create_fd(int fd, kav_walker **w);
kav_status kav_walker_create(kav_read_at_fn read_at, void *user, kav_walker **w);
/* Frees a walker; NULL is allowed. */
void kav_walker_free(kav_walker *w);
/* The next entry in file order: KAV_S_OK with *e, or the status of the
 * damage or failed read that ends the walk (KAV_S_READ_FAILED:
 * kav_walker_errno()); after a KAV_S_END* entry, KAV_S_END. Reads only
 * signatures, headers (checked as a reader checks them, undefined flags
 * refused) and block records, each at its own offset, and the last byte of a
 * block's data (a block whose data the input does not hold ends the walk with
 * KAV_S_TRUNCATED). Damage in block data is not seen. Offsets only grow, and
 * nothing outside the input is read. */
kav_status kav_walk_next(kav_walker *w, kav_walk_entry *e);
/* The system's error number of a KAV_S_READ_FAILED that ended the walk (EIO
 * for a callback that failed without one, or returned more than asked). */
int kav_walker_errno(const kav_walker *w);

#ifdef __cplusplus
}
#endif

#endif
