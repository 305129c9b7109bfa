// Live progress of a long compression, decompression or test on a terminal.
//
// It shows only when standard error is a terminal and the run is not quiet, and
// only once a file has taken about a second, so short jobs never see it and no
// pipe or file ever gets a byte of it. It redraws itself at most eight times a
// second: after the progress line left open (as "testing x.kav") where that
// leaves room, else on the line below it, never taking more than the terminal's
// width (read again at every drawing) less one column. Fields that do not fit
// go whole: the ratio first, then the speed, the done of total, the percentage
// and last the time left. It is wiped off before anything else is printed and
// when the member ends, leaving the screen as it would be without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/file_rec.h"

struct run_record;

// The display of the member being processed.
struct progress_state {
    bool active;  // a member is running and the display may show
    bool compressing;
    double start, last_draw;
    uint64_t total;     // bytes of the input file, 0 when unknown
    uint64_t base;      // bytes of the input before this member
    size_t open_cells;  // terminal cells of the line left open ("testing x.kav"), 0 when none
    char last_cell[8];  // the bytes of its last character
    bool shown;         // the display shows, and `wipe` takes it away
    char wipe[64];
};

// A member starts: `open_line` is the text printed on the line still open ("" when none);
// `base`, decoding, the bytes of the input before the member's blocks.
void progress_begin(run_record &r, const file_rec *fip, bool compressing, const char *open_line, uint64_t base);
// The writer's counts so far in this member: uncompressed and compressed bytes.
void progress_note(run_record &r, uint64_t plain, uint64_t packed);
// Wipes the display off the screen now; the next note may draw it again.
void progress_clear();
// The member is over: wiped off for good.
void progress_end(run_record &r);
