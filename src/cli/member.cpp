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
#include "util/fname.h"

namespace {

// The reader of the container being read.
kav_reader *reading = nullptr;

[[noreturn]] void write_failed(file_rec *f, int sys_errno) {
    errno = sys_errno;
    diag_write_error(f);
}

bool is_header_damage(kav_status s) {
    return s <= KAV_S_NOT_KAV && s >= KAV_S_NEWER_VERSION;
}

// The next event or error of the container: the reader reads its descriptor, so it never
// waits for input given by the caller.
kav_status next_event(kav_reader *r) {
    for (;;) {
        const void *data;
        size_t len;
        kav_status s = kav_read_view(r, nullptr, 1, &data, &len);
        if (s != KAV_S_OK) return s;
    }
}

// Prints the line a member opens with (no line end), noting that a line is open.
void open_line(const char *text, bool always) {
    if (text[0] == '\0' && !always) return;
    fputs(text, info_stream);
    fflush(info_stream);
    set_line_open(true);
}

}  // namespace

kav_member_info member_info(const file_rec *fip, const file_rec *fop, char *name) {
    kav_member_info m{};
    m.name = name;
    name[0] = '\0';
    m.mode = mode_to_header(static_cast<uint32_t>(fip->st.st_mode));
    m.mtime = fip->st.st_mtime;
    if (fip->fd == STDIN_FILENO) m.flags |= KAV_F_SRC_STDIN;
    if (fop->fd == STDOUT_FILENO) m.flags |= KAV_F_DST_STDOUT;
    if (opt_file == 0 && num_files > 1) m.flags |= KAV_F_PARTS;
    if (fip->name[0] == '\0' || fip->fd == STDIN_FILENO) return m;
    if (opt_path) {
        // The command line's path, cleaned into a relative one; a path that keeps no
        // directory, or does not fit, is stored as its base name.
        char path[KAV_NAME_MAX + 1];
        int r = fn_normalize_path(fip->name, path, sizeof path, 0);
        size_t len = r > 0 ? strnlen(path, sizeof path) : 0;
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

bool compress_member(file_rec *fip, file_rec *fop, kav_header *h) {
    kav_writer *w = member_writer(fip);
    char name[KAV_NAME_MAX + 1];
    const kav_member_info m = member_info(fip, fop, name);
    kav_status s = kav_writer_begin(w, &m);
    if (s != KAV_S_OK) report_status(s, fip, kav_writer_errno(w));
    *h = *kav_writer_header(w);

    char line[2 * FILE_NAME_SIZE + 32] = "";
    if (opt_verbose > 1) {
        snprintf(line, sizeof line, opt_unlink ? "replacing %s with %s" : "compressing %s into %s",
                 name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
        open_line(line, false);
    }
    progress_begin(fip, true, line, 0);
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
            report_status(s, fip, e);
        }
        if (len > 0) {
            io_status st = write_bytes(fop, data, static_cast<int64_t>(len));
            if (!st.ok) {
                kav_writer_reset(w);
                write_failed(fop, st.sys_errno);
            }
        }
        kav_counts c;
        kav_writer_counts(w, &c);
        if (c.blocks != noted) {
            noted = c.blocks;
            progress_note(c.plain, c.packed);
        }
        if (s == KAV_S_MEMBER_END) break;
    }
    progress_end();

    if (opt_verbose > 1) {
        fputs("\n", info_stream);
        fflush(info_stream);
    }
    set_line_open(false);
    return true;
}

void begin_container(file_rec *f) {
    reading = container_reader(f);
}

int magic_check(file_rec *f) {
    const kav_status s = next_event(reading);
    switch (s) {
        case KAV_S_SIGNATURE:
            return 0;
        case KAV_S_END:
            return MAGIC_NO_MEMBER;
        case KAV_S_END_TRAILING_GARBAGE:
            // Whatever that data held was not restored: -U must keep the input.
            f->trailing_garbage = 1;
            report_status(s, f, 0);
            return MAGIC_NO_MEMBER;
        case KAV_S_END_TRAILING_ZEROS:
            report_status(s, f, 0);
            return MAGIC_NO_MEMBER;
        default:
            report_status(s, f, kav_reader_errno(reading));
            return is_header_damage(s) ? -s : 1;
    }
}

bool header_check(file_rec *f, kav_header *h) {
    const kav_status s = next_event(reading);
    *h = *kav_reader_header(reading);
    if (s == KAV_S_HEADER) {
        report_notes(h->notes, f);
        return true;
    }
    // A refused header is an error; a read that failed or ended inside it ends the run.
    report_status(s, f, kav_reader_errno(reading));
    return false;
}

bool decompress_member(file_rec *fip, file_rec *fop, const kav_header *h, bool skip) {
    char line[2 * FILE_NAME_SIZE + 32] = "";
    if (skip) {
        KAVP_ASSERT(opt_cmd != CMD_TEST);
        KAVP_ASSERT(fop->fd < 0);
        if (kav_reader_step_member(reading) != KAV_S_OK) report_status(KAV_S_BAD_ARGUMENT, fip, 0);
        if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 0)
            snprintf(line, sizeof line, "skipping %s [%s]", name_on(info_stream, fip->name).text.data(),
                     name_on(info_stream, fop->name).text.data());
    } else if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 1) {
        snprintf(line, sizeof line, opt_unlink ? "restoring %s into %s" : "decompressing %s into %s",
                 name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
    } else if (opt_cmd == CMD_TEST && opt_verbose > 0) {
        if (opt_verbose > 2)
            snprintf(line, sizeof line, "testing %s [%s]", name_on(info_stream, fip->name).text.data(),
                     name_on(info_stream, fop->name).text.data());
        else
            snprintf(line, sizeof line, "testing %s", name_on(info_stream, fip->name).text.data());
    }
    open_line(line, skip);
    const bool decoding = !skip && (opt_cmd == CMD_DECOMPRESS || opt_cmd == CMD_TEST);
    if (decoding) progress_begin(fip, false, line, kav_reader_position(reading));

    fop->member_bytes = 0;
    fip->member_bytes = 0;

    // Decoded blocks are written from where the reader holds them; the output may take holes
    // for runs of zeros, and gets the length of what was written, also after a failure.
    const bool writing = decoding && opt_cmd == CMD_DECOMPRESS;
    if (writing) sparse_begin(fop);
    kav_status s;
    uint64_t noted = 0;
    for (;;) {
        const void *data = nullptr;
        size_t len = 0;
        s = kav_read_view(reading, nullptr, 1, &data, &len);
        if (s == KAV_S_BLOCK && writing) {
            io_status st = write_data(fop, static_cast<const uint8_t *>(data), static_cast<uint32_t>(len));
            if (!st.ok) {
                kav_reader_reset(reading);
                (void)sparse_finish(fop);
                write_failed(fop, st.sys_errno);
            }
        }
        kav_counts c;
        kav_reader_counts(reading, &c);
        fop->member_bytes = c.plain;
        fip->member_bytes = c.packed;
        if (decoding && c.blocks != noted) {
            noted = c.blocks;
            progress_note(c.plain, c.packed);
        }
        if (s == KAV_S_MEMBER_END || s < 0) break;
    }
    if (writing) {
        io_status st = sparse_finish(fop);
        if (s == KAV_S_MEMBER_END && !st.ok) write_failed(fop, st.sys_errno);
    }
    const bool ok = s == KAV_S_MEMBER_END;
    if (!ok) report_status(s, fip, kav_reader_errno(reading));
    if (decoding) progress_end();

    if (opt_cmd == CMD_DECOMPRESS && (opt_verbose > 1 || (skip && opt_verbose > 0))) {
        fputs(ok ? "\n" : " FAILED\n", info_stream);
        fflush(info_stream);
    } else if (opt_cmd == CMD_TEST && opt_verbose > 0) {
        fputs(ok ? " OK\n" : " FAILED\n", info_stream);
        fflush(info_stream);
    }
    set_line_open(false);

    if (ok) {
        switch (opt_cmd) {
            case CMD_TEST:
                count_tested(h, fop->member_bytes, fip->member_bytes);
                break;
            case CMD_LIST:
                list_line(h, fop->member_bytes, fip->member_bytes);
                break;
            case CMD_LS:
                ls_line(h, fop->member_bytes);
                break;
            case CMD_INFO:
                info_line(h, fop->member_bytes, fip->member_bytes);
                break;
            default:
                break;
        }
    }
    return ok;
}
