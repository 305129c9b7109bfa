#include "cli/file_records.h"

#include <cstring>
#include <initializer_list>

#include "cli/run_state.h"

void init_file_records(run_record &r) {
    for (file_rec *f : {&r.fi, &r.fo}) {
        std::memset(f, 0, sizeof *f);
        f->fd = -1;
        reset_file_rec(r.opt, f);
    }
}

void reset_file_rec(const run_settings &s, file_rec *f) {
    f->use_name = s.name;
    f->part = 0;
    f->bytes_written = 0;
    f->warned_multipart = 0;
    f->warned_unknown_suffix = 0;
    f->trailing_garbage = 0;
    f->opened_dev = 0;
    f->opened_ino = 0;
    f->borrowed = 0;
}
