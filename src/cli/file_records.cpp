#include "cli/file_records.h"

#include <cstring>
#include <initializer_list>

#include "cli/run_state.h"

file_rec fi;
file_rec fo;

void init_file_records() {
    for (file_rec *f : {&fi, &fo}) {
        std::memset(f, 0, sizeof *f);
        f->fd = -1;
        reset_file_rec(f);
    }
}

void reset_file_rec(file_rec *f) {
    f->use_name = opt_name;
    f->part = 0;
    f->bytes_written = 0;
    f->warned_multipart = 0;
    f->warned_unknown_suffix = 0;
    f->trailing_garbage = 0;
    f->opened_dev = 0;
    f->opened_ino = 0;
    f->borrowed = 0;
}
