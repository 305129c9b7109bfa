// One input or output file as the I/O sees it: its descriptor, name, status,
// byte counts and the state of sparse writing. What the command line keeps
// about a file besides (how its members are named, what was reported) is the
// command line's own (cli/file_records.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>

inline constexpr int FILE_NAME_SIZE = 1059;  // 1058 characters and the terminator

struct file_rec {
    int fd;          // -1 closed; -2 on fo: stdout chosen or -o given for a command writing no data
    int open_flags;  // flags of the last open call
    struct stat st;  // st_mode, st_uid, st_gid, st_atime, st_mtime are used
    uint64_t bytes_written;
    // fi: the file the descriptor was opened on, so that -U deletes the name only while it is
    // still that file.
    dev_t opened_dev;
    ino_t opened_ino;
    uint64_t member_bytes;  // compressed bytes on fi, uncompressed on fo
    char name[FILE_NAME_SIZE];
    // Decoded data written with holes for zero runs (a regular file written at its end): the
    // file offset of the next byte, the block size of holes, and whether the last bytes were a hole.
    bool sparse;
    bool sparse_hole;
    uint32_t sparse_block;
    uint64_t sparse_offset;
};
