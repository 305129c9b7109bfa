#include "cli/file_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/file_open.h"
#include "cli/listing.h"
#include "cli/member.h"
#include "cli/naming.h"
#include "cli/run_inputs.h"
#include "cli/run_state.h"

static bool close_input() {
    if (close_file(&fi) == 0) return true;
    diag_error_sys(&fi, "can't close input file");
    return false;
}

static bool close_output() {
    if (close_file(&fo) == 0) return true;
    diag_error_sys(&fo, "can't close output file");
    return false;
}

// Deletes the input by its name, but only while the name still leads to the file that was
// read (following links, as the open did): a file put in its place during the run, as log
// rotation does, holds data that is in no output. Deleting needs no permission on the file
// itself; opening its permissions first would leave it writable by everyone if it failed.
static void unlink_input() {
    struct stat now {};
    if (stat(fi.name, &now) != 0) {
        diag_warning_sys(&fi, "can't unlink file");
        return;
    }
    if (now.st_dev != fi.opened_dev || now.st_ino != fi.opened_ino) {
        diag_warning(&fi, "file was replaced while it was read; not deleted");
        return;
    }
    if (unlink(fi.name) != 0) diag_warning_sys(&fi, "can't unlink file");
}

void process_files(int i, int argc, char **argv) {
    bool set_attrs = opt_cmd == CMD_COMPRESS ? opt_stdin == 0 : opt_cmd == CMD_DECOMPRESS;
    if (opt_stdin) {
        if (!check_stdin_terminal(&fi) || !open_stdin(&fi)) return;
    }
    if (opt_stdout) {
        if (!check_stdout_terminal(&fo) || !open_stdout(&fo)) return;
        set_attrs = false;
    }
    if (opt_output_name != nullptr) set_attrs = set_attrs && num_files == 1;
    bool writes = opt_cmd == CMD_COMPRESS || opt_cmd == CMD_DECOMPRESS;
    if (writes && !opt_stdin) note_run_inputs(argv + i, argc - i);

    if (opt_stdin) {
        (void)process_file(nullptr, set_attrs);
    } else {
        for (int k = i; k < argc; ++k) (void)process_file(argv[k], set_attrs);
    }

    (void)close_input();
    (void)close_output();  // also the -o output kept open over all inputs

    if (opt_cmd == CMD_LIST) list_totals();
    if (opt_cmd == CMD_TEST) test_totals();
}

bool process_file(const char *name, bool set_attrs) {
    bool ok = opt_cmd == CMD_COMPRESS ? compress_file(name, set_attrs) : decompress_file(name, set_attrs);
    if (!close_input()) ok = false;
    if (opt_file && !close_output()) ok = false;
    // An input with data after its members that was taken for garbage may hold
    // members that were never restored: it stays.
    if (ok && opt_unlink && !fi.trailing_garbage) unlink_input();
    if (fi.fd == -1) fi.name[0] = '\0';
    if (fo.fd == -1) fo.name[0] = '\0';
    return ok;
}

bool compress_file(const char *name, bool set_attrs) {
    if (!open_input(name)) return false;
    if (!open_output(nullptr)) {
        if (opt_output_name != nullptr || opt_stdout) exit_with(DIAG_ERROR);
        return false;
    }
    kav_header h{};
    bool ok = compress_member(&fi, &fo, &h);
    if (!ok) return false;
    if (!set_attrs) return ok;
    unique_fd out = hold_output();
    bool in_closed = close_input();
    bool out_closed = close_output();
    if (!in_closed || !out_closed) return false;
    copy_attributes(out.fd);
    return ok;
}

bool decompress_file(const char *name, bool set_attrs) {
    if (!open_input(name)) return false;
    bool ok = true;
    bool skip = false;
    kav_header h{};
    begin_container(&fi);
    for (;;) {
        int r = magic_check(&fi);
        if (r > 0) return false;
        if (fi.part == 0) {
            total_inputs += 1;
        } else if (opt_file) {
            unique_fd out = hold_output();
            if (!close_output()) return false;
            if (!skip && set_attrs) restore_attributes(&h, out.fd);
        } else if (r < 0 && set_attrs) {
            // One output for every member: it takes a time and mode only when
            // the input held a single member.
            unique_fd out = hold_output();
            if (!close_output()) return false;
            if (!skip && fi.part == 1) restore_attributes(&h, out.fd);
        }
        if (r < 0) break;

        if (!header_check(&fi, &h)) {
            if (opt_cmd == CMD_INFO && opt_force >= 2) info_refused_header(&h);
            return false;
        }
        if (!check_multipart(&fi, &h)) return false;
        if (open_output(&h)) {
            skip = false;
        } else {
            if (opt_output_name != nullptr || opt_stdout) exit_with(DIAG_ERROR);
            ok = false;
            skip = opt_cmd != CMD_TEST;  // a test still reads every member
        }
        bool passed = decompress_member(&fi, &fo, &h, skip);
        fi.part += 1;
        if (!passed) return false;
    }
    return ok;
}

bool check_multipart(file_rec *ft, const kav_header *h) {
    if (ft->part == 0 && !(h->flags & KAV_F_PARTS)) return true;
    if (opt_stdin && opt_stdout && opt_cmd == CMD_TEST && use_stored_name(ft, h)) return true;
    auto warn_once = [ft](const char *msg) {
        if (!ft->warned_multipart) diag_warning(&fi, msg);
        ft->warned_multipart = 1;
    };
    if (opt_stdout || opt_output_name != nullptr) {
        warn_once("this is a multipart archive (try option `-N')");
        return true;
    }
    if (!opt_file) return true;
    if (use_stored_name(ft, h)) return true;
    ft->use_name = 1;
    if (opt_cmd == CMD_TEST) {
        warn_once("this is a multipart archive (try option `-N')");
        return true;
    }
    if (h->name[0] != '\0') {
        warn_once("multipart archive -- restoring file names");
        return true;
    }
    diag_error(&fi, "multipart archive, but no filename stored (use option `-o')");
    return false;
}
