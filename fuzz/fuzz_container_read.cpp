// Arbitrary bytes as a container file, read through the member loop the way
// the file loop reads one input: decompressing with either decoder, testing,
// listing and skipping. None of it may crash, hang or touch memory outside
// its buffers.
//
// A damaged file can end the run through a fatal report, which leaves through
// exit() (or _exit() once an exit is under way). This target is linked with
// both wrapped (cmake/fuzz_container_read.cmake), so inside the reader they
// jump back here instead and the next input runs in the same process.
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/codec.h"
#include "cli/file_records.h"
#include "cli/member.h"
#include "cli/run_state.h"
#include "container/header.h"
#include "container/header_io.h"
#include "container/methods.h"

namespace {

jmp_buf escape;
volatile bool in_reader = false;
FILE *devnull = nullptr;
int input_fd = -1;

struct setting {
    int cmd;
    int safe;
    int checksum;
    int verbose;
    int force;
    bool skip;
    int threads;
};

constexpr setting SETTINGS[] = {
    {CMD_DECOMPRESS, 1, -1, 2, 0, false, 1},  // the default decoder, verbose
    {CMD_DECOMPRESS, 0, 0, 1, 2, false, 1},   // -F -f -f: fast decoder, no checksums
    {CMD_TEST, 1, 1, 1, 0, false, 1},
    {CMD_LIST, 1, -1, 1, 0, false, 1},  // steps over blocks by seeking
    {CMD_DECOMPRESS, 1, -1, 1, 0, true, 1},
    // The threaded pipeline: readers ahead of a failing block, writers in order.
    {CMD_DECOMPRESS, 1, -1, 1, 0, false, 3},
    {CMD_TEST, 0, 0, 1, 2, false, 2},
};

void read_members(const setting &s) {
    fi.part = 0;
    for (;;) {
        if (magic_check(&fi) != 0) return;
        header_rec h;
        if (!header_check(&fi, &h)) return;
        bool passed = decompress_member(&fi, &fo, &h, s.skip);
        fi.part++;
        if (!passed) return;
    }
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __real__exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (in_reader) {
        in_reader = false;
        longjmp(escape, 1);
    }
    __real_exit(status);
}

extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (in_reader) {
        in_reader = false;
        longjmp(escape, 1);
    }
    __real__exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    devnull = fopen("/dev/null", "w");
    // Diagnostics and listings go nowhere; the fuzzer keeps its own stream.
    stderr = devnull;
    stdout = devnull;
    input_fd = memfd_create("fuzz_container_read", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(input_fd, 0) != 0) return 0;
    if (size > 0 && pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    for (const setting &s : SETTINGS) {
        reset_run_state();
        argv0 = progname = "kavp";
        info_stream = devnull;
        opt_cmd = s.cmd;
        opt_decompress_safe = s.safe;
        opt_checksum = s.checksum;
        opt_verbose = s.verbose;
        opt_force = s.force;
        opt_threads = s.threads;

        memset(&fi, 0, sizeof fi);
        memset(&fo, 0, sizeof fo);
        fi.fd = input_fd;
        fo.fd = -1;
        strcpy(fi.name, "in.kav");
        strcpy(fo.name, "out");
        lseek(input_fd, 0, SEEK_SET);

        if (!codec_enter(nullptr)) return 0;
        if (setjmp(escape) == 0) {
            in_reader = true;
            read_members(s);
        }
        in_reader = false;
        codec_leave(nullptr);
    }
    return 0;
}
