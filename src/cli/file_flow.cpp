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

static bool close_input(run_record &r) {
    if (close_file(&r.fi) == 0) return true;
    diag_error_sys(r, &r.fi, "can't close input file");
    return false;
}

static bool close_output(run_record &r) {
    if (close_file(&r.fo) == 0) return true;
    diag_error_sys(r, &r.fo, "can't close output file");
    return false;
}

// Deletes the input by its name, but only while the name still leads to the file that was
// read (following links, as the open did): a file put in its place during the run, as log
// rotation does, holds data that is in no output. Deleting needs no permission on the file
// itself; opening its permissions first would leave it writable by everyone if it failed.
static void unlink_input(run_record &r) {
    struct stat now {};
    if (stat(r.fi.name, &now) != 0) {
        diag_warning_sys(r, &r.fi, "can't unlink file");
        return;
    }
    if (now.st_dev != r.fi.opened_dev || now.st_ino != r.fi.opened_ino) {
        diag_warning(r, &r.fi, "file was replaced while it was read; not deleted");
        return;
    }
    if (unlink(r.fi.name) != 0) diag_warning_sys(r, &r.fi, "can't unlink file");
}

void process_files(run_record &r, int i, int argc, char **argv) {
    bool set_attrs = r.opt.cmd == CMD_COMPRESS ? r.opt.from_stdin == 0 : r.opt.cmd == CMD_DECOMPRESS;
    if (r.opt.from_stdin) {
        if (!check_stdin_terminal(r, &r.fi) || !open_stdin(r, &r.fi)) return;
    }
    if (r.opt.to_stdout) {
        if (!check_stdout_terminal(r, &r.fo) || !open_stdout(r, &r.fo)) return;
        set_attrs = false;
    }
    if (r.opt.output_name != nullptr) set_attrs = set_attrs && r.opt.num_files == 1;
    bool writes = r.opt.cmd == CMD_COMPRESS || r.opt.cmd == CMD_DECOMPRESS;
    if (writes && !r.opt.from_stdin) note_run_inputs(&r.inputs, argv + i, argc - i);

    if (r.opt.from_stdin) {
        (void)process_file(r, nullptr, set_attrs);
    } else {
        for (int k = i; k < argc; ++k) (void)process_file(r, argv[k], set_attrs);
    }

    (void)close_input(r);
    (void)close_output(r);  // also the -o output kept open over all inputs

    if (r.opt.cmd == CMD_LIST) list_totals(r);
    if (r.opt.cmd == CMD_TEST) test_totals(r);
}

bool process_file(run_record &r, const char *name, bool set_attrs) {
    bool ok = r.opt.cmd == CMD_COMPRESS ? compress_file(r, name, set_attrs) : decompress_file(r, name, set_attrs);
    if (!close_input(r)) ok = false;
    if (r.opt.file && !close_output(r)) ok = false;
    // An input with data after its members that was taken for garbage may hold
    // members that were never restored: it stays.
    if (ok && r.opt.unlink && !r.in.trailing_garbage) unlink_input(r);
    if (r.fi.fd == -1) r.fi.name[0] = '\0';
    if (r.fo.fd == -1) r.fo.name[0] = '\0';
    return ok;
}

bool compress_file(run_record &r, const char *name, bool set_attrs) {
    if (!open_input(r, name)) return false;
    if (!open_output(r, nullptr)) {
        if (r.opt.output_name != nullptr || r.opt.to_stdout) exit_with(r, DIAG_ERROR);
        return false;
    }
    kav_header h{};
    bool ok = compress_member(r, &r.fi, &r.fo, &h);
    if (!ok) return false;
    if (!set_attrs) return ok;
    unique_fd out = hold_output(r);
    bool in_closed = close_input(r);
    bool out_closed = close_output(r);
    if (!in_closed || !out_closed) return false;
    copy_attributes(r, out.fd);
    return ok;
}

bool decompress_file(run_record &r, const char *name, bool set_attrs) {
    if (!open_input(r, name)) return false;
    bool ok = true;
    bool skip = false;
    kav_header h{};
    begin_container(r, &r.fi);
    for (;;) {
        const int m = magic_check(r, &r.fi);
        if (m > 0) return false;
        if (r.in.part == 0) {
            r.totals.inputs += 1;
        } else if (r.opt.file) {
            unique_fd out = hold_output(r);
            if (!close_output(r)) return false;
            if (!skip && set_attrs) restore_attributes(r, &h, out.fd);
        } else if (m < 0 && set_attrs) {
            // One output for every member: it takes a time and mode only when
            // the input held a single member.
            unique_fd out = hold_output(r);
            if (!close_output(r)) return false;
            if (!skip && r.in.part == 1) restore_attributes(r, &h, out.fd);
        }
        if (m < 0) break;

        if (!header_check(r, &r.fi, &h)) {
            if (r.opt.cmd == CMD_INFO && r.opt.force >= 2) info_refused_header(r, &h);
            return false;
        }
        if (!check_multipart(r, &h)) return false;
        if (open_output(r, &h)) {
            skip = false;
        } else {
            if (r.opt.output_name != nullptr || r.opt.to_stdout) exit_with(r, DIAG_ERROR);
            ok = false;
            skip = r.opt.cmd != CMD_TEST;  // a test still reads every member
        }
        bool passed = decompress_member(r, &r.fi, &r.fo, &h, skip);
        r.in.part += 1;
        if (!passed) return false;
    }
    return ok;
}

bool check_multipart(run_record &r, const kav_header *h) {
    input_state *in = &r.in;
    if (in->part == 0 && !(h->flags & KAV_F_PARTS)) return true;
    if (r.opt.from_stdin && r.opt.to_stdout && r.opt.cmd == CMD_TEST && use_stored_name(*in, h)) return true;
    auto warn_once = [&r, in](const char *msg) {
        if (!in->warned_multipart) diag_warning(r, &r.fi, msg);
        in->warned_multipart = true;
    };
    if (r.opt.to_stdout || r.opt.output_name != nullptr) {
        warn_once("this is a multipart archive (try option `-N')");
        return true;
    }
    if (!r.opt.file) return true;
    if (use_stored_name(*in, h)) return true;
    in->use_name = 1;
    if (r.opt.cmd == CMD_TEST) {
        warn_once("this is a multipart archive (try option `-N')");
        return true;
    }
    if (h->name[0] != '\0') {
        warn_once("multipart archive -- restoring file names");
        return true;
    }
    diag_error(r, &r.fi, "multipart archive, but no filename stored (use option `-o')");
    return false;
}
