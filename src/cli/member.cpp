#include "cli/member.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/listing.h"
#include "cli/mode.h"
#include "cli/progress.h"
#include "cli/run_state.h"
#include "cli/shown_name.h"
#include "cli/status_messages.h"
#include "io/record_io.h"
#include "kav1x_container.h"
#include "util/fname.h"

namespace {

[[noreturn]] void write_failed(run_record &r, file_rec *f, int sys_errno) {
    errno = sys_errno;
    diag_write_error(r, f);
}

bool is_header_damage(kav_status s) {
    return s <= KAV_S_NOT_KAV && s >= KAV_S_NEWER_VERSION;
}

// The next event or error of the container: the reader reads its descriptor, so it never
// waits for input given by the caller.
kav_status next_event(kav_reader *rd) {
    for (;;) {
        const void *data;
        size_t len;
        kav_status s = kav_read_view(rd, nullptr, 1, &data, &len);
        if (s != KAV_S_OK) return s;
    }
}

// Prints the line a member opens with (no line end), noting that a line is open.
void open_line(run_record &r, const char *text, bool always) {
    if (text[0] == '\0' && !always) return;
    fputs(text, r.info_stream);
    fflush(r.info_stream);
    set_line_open(r, true);
}

}  // namespace

kav_member_info member_info(const run_settings &s, const file_rec *fip, const file_rec *fop, char *name) {
    kav_member_info m{};
    m.name = name;
    name[0] = '\0';
    m.mode = mode_to_header(static_cast<uint32_t>(fip->st.st_mode));
    m.mtime = fip->st.st_mtime;
    if (fip->fd == STDIN_FILENO) m.flags |= KAV_F_SRC_STDIN;
    if (fop->fd == STDOUT_FILENO) m.flags |= KAV_F_DST_STDOUT;
    if (s.file == 0 && s.num_files > 1) m.flags |= KAV_F_PARTS;
    if (fip->name[0] == '\0' || fip->fd == STDIN_FILENO) return m;
    if (s.path) {
        // The command line's path, cleaned into a relative one; a path that keeps no
        // directory, or does not fit, is stored as its base name.
        char path[KAV_NAME_MAX + 1];
        int depth = kav_clean_path(fip->name, path, sizeof path);
        size_t len = depth > 0 ? strnlen(path, sizeof path) : 0;
        if (len > 0 && len <= KAV_NAME_MAX) {
            memcpy(name, path, len + 1);
            m.flags |= KAV_F_NAME_PATH;
            return m;
        }
    }
    const char *base = fn_tail(fip->name);
    size_t len = strlen(base);
    if (len > 0 && len <= KAV_NAME_MAX) memcpy(name, base, len + 1);
    return m;
}

bool compress_member(run_record &r, file_rec *fip, file_rec *fop, kav_header *h) {
    kav_writer *w = member_writer(r, fip);
    char name[KAV_NAME_MAX + 1];
    const kav_member_info m = member_info(r.opt, fip, fop, name);
    kav_status s = kav_writer_begin(w, &m);
    if (s != KAV_S_OK) {
        report_status(r, s, fip, kav_writer_errno(w));  // every failure of a writer ends the run
        return false;
    }
    *h = *kav_writer_header(w);

    char line[2 * FILE_NAME_SIZE + 32] = "";
    if (r.opt.verbose > 1) {
        snprintf(line, sizeof line, r.opt.unlink ? "replacing %s with %s" : "compressing %s into %s",
                 name_on(r.info_stream, fip->name).text.data(), name_on(r.info_stream, fop->name).text.data());
        open_line(r, line, false);
    }
    progress_begin(r, fip, true, line, 0);
    fop->member_bytes = 0;
    fip->member_bytes = 0;

    // Every piece of the member (header, each block's record and data, the end marker) is
    // written from where the writer holds it.
    uint64_t noted = 0;
    for (;;) {
        const void *data = nullptr;
        size_t len = 0;
        s = kav_write_view(w, nullptr, 1, &data, &len);
        if (s < 0) {
            const int e = kav_writer_errno(w);
            kav_writer_reset(w);
            report_status(r, s, fip, e);
            return false;
        }
        if (len > 0) {
            io_status st = write_bytes(fop, data, static_cast<int64_t>(len));
            if (!st.ok) {
                kav_writer_reset(w);
                write_failed(r, fop, st.sys_errno);
            }
        }
        kav_counts c;
        kav_writer_counts(w, &c);
        if (c.blocks != noted) {
            noted = c.blocks;
            progress_note(r, c.plain, c.packed);
        }
        if (s == KAV_S_MEMBER_END) break;
    }
    progress_end(r);

    if (r.opt.verbose > 1) {
        fputs("\n", r.info_stream);
        fflush(r.info_stream);
    }
    set_line_open(r, false);
    return true;
}

void begin_container(run_record &r, file_rec *f) {
    r.reading = container_reader(r, f);
}

int magic_check(run_record &r, file_rec *f) {
    const kav_status s = next_event(r.reading);
    switch (s) {
        case KAV_S_SIGNATURE:
            return 0;
        case KAV_S_END:
            return MAGIC_NO_MEMBER;
        case KAV_S_END_TRAILING_GARBAGE:
            // Whatever that data held was not restored: -U must keep the input.
            r.in.trailing_garbage = true;
            report_status(r, s, f, 0);
            return MAGIC_NO_MEMBER;
        case KAV_S_END_TRAILING_ZEROS:
            report_status(r, s, f, 0);
            return MAGIC_NO_MEMBER;
        default:
            report_status(r, s, f, kav_reader_errno(r.reading));
            return is_header_damage(s) ? -s : 1;
    }
}

bool header_check(run_record &r, file_rec *f, kav_header *h) {
    const kav_status s = next_event(r.reading);
    *h = *kav_reader_header(r.reading);
    if (s == KAV_S_HEADER) {
        report_notes(r, h->notes, f);
        return true;
    }
    // A refused header is an error; a read that failed or ended inside it ends the run.
    report_status(r, s, f, kav_reader_errno(r.reading));
    return false;
}

bool decompress_member(run_record &r, file_rec *fip, file_rec *fop, const kav_header *h, bool skip) {
    char line[2 * FILE_NAME_SIZE + 32] = "";
    if (skip) {
        KAVP_ASSERT(r.opt.cmd != CMD_TEST);
        KAVP_ASSERT(fop->fd < 0);
        if (kav_reader_step_member(r.reading) != KAV_S_OK) report_status(r, KAV_S_BAD_ARGUMENT, fip, 0);
        if (r.opt.cmd == CMD_DECOMPRESS && r.opt.verbose > 0)
            snprintf(line, sizeof line, "skipping %s [%s]", name_on(r.info_stream, fip->name).text.data(),
                     name_on(r.info_stream, fop->name).text.data());
    } else if (r.opt.cmd == CMD_DECOMPRESS && r.opt.verbose > 1) {
        snprintf(line, sizeof line, r.opt.unlink ? "restoring %s into %s" : "decompressing %s into %s",
                 name_on(r.info_stream, fip->name).text.data(), name_on(r.info_stream, fop->name).text.data());
    } else if (r.opt.cmd == CMD_TEST && r.opt.verbose > 0) {
        if (r.opt.verbose > 2)
            snprintf(line, sizeof line, "testing %s [%s]", name_on(r.info_stream, fip->name).text.data(),
                     name_on(r.info_stream, fop->name).text.data());
        else
            snprintf(line, sizeof line, "testing %s", name_on(r.info_stream, fip->name).text.data());
    }
    open_line(r, line, skip);
    const bool decoding = !skip && (r.opt.cmd == CMD_DECOMPRESS || r.opt.cmd == CMD_TEST);
    if (decoding) progress_begin(r, fip, false, line, kav_reader_position(r.reading));

    fop->member_bytes = 0;
    fip->member_bytes = 0;

    // Decoded blocks are written from where the reader holds them; the output may take holes
    // for runs of zeros, and gets the length of what was written, also after a failure.
    const bool writing = decoding && r.opt.cmd == CMD_DECOMPRESS;
    if (writing) sparse_begin(fop);
    kav_status s;
    uint64_t noted = 0;
    for (;;) {
        const void *data = nullptr;
        size_t len = 0;
        s = kav_read_view(r.reading, nullptr, 1, &data, &len);
        if (s == KAV_S_BLOCK && writing) {
            io_status st = write_data(fop, static_cast<const uint8_t *>(data), static_cast<uint32_t>(len));
            if (!st.ok) {
                kav_reader_reset(r.reading);
                (void)sparse_finish(fop);
                write_failed(r, fop, st.sys_errno);
            }
        }
        kav_counts c;
        kav_reader_counts(r.reading, &c);
        fop->member_bytes = c.plain;
        fip->member_bytes = c.packed;
        if (decoding && c.blocks != noted) {
            noted = c.blocks;
            progress_note(r, c.plain, c.packed);
        }
        if (s == KAV_S_MEMBER_END || s < 0) break;
    }
    if (writing) {
        io_status st = sparse_finish(fop);
        if (s == KAV_S_MEMBER_END && !st.ok) write_failed(r, fop, st.sys_errno);
    }
    const bool ok = s == KAV_S_MEMBER_END;
    if (!ok) report_status(r, s, fip, kav_reader_errno(r.reading));
    if (decoding) progress_end(r);

    if (r.opt.cmd == CMD_DECOMPRESS && (r.opt.verbose > 1 || (skip && r.opt.verbose > 0))) {
        fputs(ok ? "\n" : " FAILED\n", r.info_stream);
        fflush(r.info_stream);
    } else if (r.opt.cmd == CMD_TEST && r.opt.verbose > 0) {
        fputs(ok ? " OK\n" : " FAILED\n", r.info_stream);
        fflush(r.info_stream);
    }
    set_line_open(r, false);

    if (ok) {
        switch (r.opt.cmd) {
            case CMD_TEST:
                count_tested(r, h, fop->member_bytes, fip->member_bytes);
                break;
            case CMD_LIST:
                list_line(r, h, fop->member_bytes, fip->member_bytes);
                break;
            case CMD_LS:
                ls_line(r, h, fop->member_bytes);
                break;
            case CMD_INFO:
                info_line(r, h, fop->member_bytes, fip->member_bytes);
                break;
            default:
                break;
        }
    }
    return ok;
}
