#include "cli/file_records.h"

#include <cstring>
#include <initializer_list>

#include "cli/run_state.h"

void init_file_records(run_record &r) {
    for (file_rec *f : {&r.fi, &r.fo}) {
        std::memset(f, 0, sizeof *f);
        f->fd = -1;
        reset_file_rec(f);
    }
    reset_input_state(r.opt, &r.in);
    r.out = output_state{};
}

void reset_file_rec(file_rec *f) {
    f->bytes_written = 0;
    f->opened_dev = 0;
    f->opened_ino = 0;
}

void reset_input_state(const run_settings &s, input_state *in) {
    *in = input_state{};
    in->use_name = s.name;
}
