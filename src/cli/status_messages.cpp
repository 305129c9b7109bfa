#include "cli/status_messages.h"

#include <cerrno>

#include "cli/diag.h"
#include "cli/run_state.h"

namespace {

using k = report_kind;

constexpr status_report REPORTS[] = {
    // A damaged signature or header: the input fails.
    {KAV_S_NOT_KAV, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_CHECKSUM, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_CORRUPTED, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_DOS_TO_UNIX, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_DOS_TO_MAC, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_UNIX_TO_MAC, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_MAC_TO_UNIX, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_UNIX_TO_DOS, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_LINE_ENDS, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_DOS_EOF, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_7BIT, 0, k::error, 0, nullptr},
    {KAV_S_HEADER_TEXT_MODE, 0, k::error, 0, nullptr},
    {KAV_S_UNKNOWN_FLAGS, 0, k::error, 0, nullptr},
    {KAV_S_UNKNOWN_METHOD, 0, k::error, 0, nullptr},
    {KAV_S_UNKNOWN_LEVEL, 0, k::error, 0, nullptr},
    {KAV_S_NEWER_VERSION, 0, k::error, 0, nullptr},
    // Damage in a block record or its data: the input fails.
    {KAV_S_SPLIT_FILE, 0, k::error, 0, nullptr},
    {KAV_S_CORRUPTED, 0, k::error, 0, nullptr},
    {KAV_S_PACKED_CHECKSUM, 0, k::error, 0, nullptr},
    {KAV_S_DATA_VIOLATION, 0, k::error, 0, nullptr},
    {KAV_S_CHECKSUM, 0, k::error, 0, nullptr},
    // Blocks this program cannot decode, and a filter no writer makes, end the run.
    {KAV_S_BLOCK_TOO_LARGE, 0, k::fatal, 0, nullptr},
    {KAV_S_INVALID_FILTER, 0, k::fatal_unnamed, 0, nullptr},
    // The input ended early or could not be read.
    {KAV_S_TRUNCATED, 0, k::read_error, 0, nullptr},
    {KAV_S_READ_FAILED, 0, k::read_error, 0, nullptr},
    // After the last member.
    {KAV_S_END_TRAILING_GARBAGE, 0, k::warning, 0, nullptr},
    {KAV_S_END_TRAILING_ZEROS, 0, k::warning, 2, nullptr},
    // The library itself.
    {KAV_S_COMPRESS_FAILED, 0, k::fatal, 0, nullptr},
    {KAV_S_OPTIMIZE_FAILED, 0, k::fatal, 0, nullptr},
    {KAV_S_NO_MEMORY, 0, k::out_of_memory, 0, nullptr},
    {KAV_S_BAD_ARGUMENT, 0, k::fatal, 0, nullptr},
    {KAV_S_TOO_SMALL, 0, k::fatal, 0, "Internal error"},
    // Notes of a header that is read all the same: undefined flags under -f -f are still
    // reported as the error they would be, an extra field only to the verbose.
    {KAV_S_UNKNOWN_FLAGS, KAV_NOTE_UNKNOWN_FLAGS, k::error, 0, nullptr},
    {0, KAV_NOTE_EXTRA_FIELD, k::note, 2, "ignoring extra field"},
};

constexpr status_report INTERNAL = {KAV_S_BAD_ARGUMENT, 0, k::fatal, 0, "Internal error"};

const char *text_of(const status_report &row) {
    return row.text != nullptr ? row.text : kav_status_message(row.status);
}

void report(run_record &r, const status_report &row, const file_rec *f, int sys_errno) {
    if (r.opt.verbose < row.min_verbose) return;
    switch (row.kind) {
        case k::error:
            diag_error(r, f, text_of(row));
            return;
        case k::warning:
            diag_warning(r, f, text_of(row));
            return;
        case k::note:
            diag_print(r, f, r.msg_prefix, text_of(row), DIAG_NONE, 0);
            return;
        case k::fatal:
            diag_fatal(r, f, text_of(row));
        case k::fatal_unnamed:
            diag_fatal(r, nullptr, text_of(row));
        case k::read_error:
            errno = sys_errno;
            diag_read_error(r, f);
        case k::out_of_memory:
            diag_out_of_memory(r);
    }
}

}  // namespace

const status_report &report_of(int status) {
    for (const status_report &row : REPORTS)
        if (row.note == 0 && row.status == status) return row;
    return INTERNAL;
}

void report_status(run_record &r, int status, const file_rec *f, int sys_errno) {
    report(r, report_of(status), f, sys_errno);
}

void report_notes(run_record &r, uint32_t notes, const file_rec *f) {
    for (const status_report &row : REPORTS)
        if (row.note != 0 && (notes & row.note) != 0) report(r, row, f, 0);
}
