// How the container library's statuses reach the user: one table from every status, and
// every note a header read carries, to the report the program makes of it.
#pragma once

#include <cstdint>

#include "io/file_rec.h"
#include "kav1x_container.h"

enum class report_kind : uint8_t {
    error,          // an error about the input: it fails, the run goes on
    warning,        // a warning about the input
    fatal,          // a fatal error about the input: the run ends
    fatal_unnamed,  // a fatal error that names no file
    read_error,     // a failed or short read of the input (fatal), with the system's reason
    out_of_memory,  // "out of memory" (the run ends)
    note,           // printed as a diagnostic, but neither a warning nor an error
};

struct status_report {
    int status;     // a kav_status (a note: the status whose text it takes, or 0)
    uint32_t note;  // a KAV_NOTE_*, or 0 for a status
    report_kind kind;
    int min_verbose;   // reported only from this verbosity on
    const char *text;  // null: the library's kav_status_message()
};

// The row of a status; unknown ones (none a reader or writer gives) report "Internal error".
[[nodiscard]] const status_report &report_of(int status);

struct run_record;

// Reports `status` about the input `f` as the table says; `sys_errno` is the system's error
// number of a failed read (0: none). Fatal kinds end the run here.
void report_status(run_record &r, int status, const file_rec *f, int sys_errno);
// Reports the notes of a header read from `f`, in the table's order.
void report_notes(run_record &r, uint32_t notes, const file_rec *f);
