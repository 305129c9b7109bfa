#include "cli/member.h"

#include <cerrno>
#include <cstdio>

#include "cli/codec.h"
#include "cli/diag.h"
#include "cli/listing.h"
#include "cli/progress.h"
#include "cli/run_state.h"
#include "cli/shown_name.h"
#include "container/header_io.h"
#include "container/methods.h"
#include "container/pipeline.h"

namespace {

bool known_method(const header_rec *h) {
    return h->method == METHOD_KAV1X_1 || h->method == METHOD_KAV1X_1_15 || h->method == METHOD_KAV1X_999;
}

[[noreturn]] void read_failed(file_rec *f, int sys_errno) {
    errno = sys_errno;
    diag_read_error(f);
}

[[noreturn]] void write_failed(file_rec *f, int sys_errno) {
    errno = sys_errno;
    diag_write_error(f);
}

}  // namespace

writer_settings run_writer_settings() {
    return writer_settings{
        opt_method, opt_level, opt_filter, opt_checksum, opt_crc32 != 0, opt_path != 0, opt_file == 0 && num_files > 1};
}

block_codec run_block_codec(const header_rec *h) {
    return block_codec{h, opt_checksum != 0, opt_decompress_safe == 1, opt_optimize != 0, progress_note};
}

bool report_block_result(block_result r, file_rec *fip, file_rec *fop) {
    switch (r.status) {
        case BLOCK_OK:
            return true;
        case BLOCK_READ_FAILED:
            read_failed(fip, r.sys_errno);
        case BLOCK_WRITE_FAILED:
            write_failed(fop, r.sys_errno);
        case BLOCK_SPLIT_FILE:
            diag_error(fip, "this file is a split kavp file");
            return false;
        case BLOCK_CORRUPTED:
            diag_error(fip, "kavp file corrupted");
            return false;
        case BLOCK_TOO_LARGE:
            diag_fatal(fip, "block size too small -- recompile kavp");
        case BLOCK_PACKED_CHECKSUM:
            diag_error(fip, "Checksum error (kavp file corrupted)");
            return false;
        case BLOCK_DATA_VIOLATION:
            diag_error(fip, "Compressed data violation");
            return false;
        case BLOCK_CHECKSUM:
            diag_error(fip, "Checksum error");
            return false;
        case BLOCK_INVALID_FILTER:
            diag_fatal(nullptr, "Invalid filter");
        case BLOCK_COMPRESS_FAILED:
            diag_fatal(fip, "Internal error - compression failed");
        case BLOCK_OPTIMIZE_FAILED:
            diag_fatal(fip, "Internal error - optimization failed");
        case BLOCK_NO_MEMORY:
            diag_out_of_memory();
    }
    assert_failed("a known block status", __FILE__, __LINE__);
}

bool block_compress_loop(file_rec *fip, file_rec *fop, header_rec *h) {
    const block_codec k = run_block_codec(h);
    block_result r;
    if (pipeline *p = member_pipeline(fip); p != nullptr) {
        r = pipeline_compress(p, fip, fop, k);
    } else {
        block_job j = inline_job();
        r = compress_blocks(&j, fip, fop, k);
    }
    return report_block_result(r, fip, fop);
}

bool block_decompress_loop(file_rec *fip, file_rec *fop, header_rec *h, bool skip) {
    const bool stepping = skip || opt_cmd == CMD_LIST || opt_cmd == CMD_LS || opt_cmd == CMD_INFO;
    const block_codec k = run_block_codec(h);
    block_result r;
    pipeline *p = stepping ? nullptr : member_pipeline(fip);
    if (p != nullptr) {
        r = pipeline_decompress(p, fip, fop, k);
    } else {
        block_job j = inline_job();
        r = decompress_blocks(&j, fip, fop, k, stepping);
    }
    return report_block_result(r, fip, fop);
}

bool compress_member(file_rec *fip, file_rec *fop, header_rec *h) {
    const writer_settings s = run_writer_settings();
    header_init(h, fip, fop, s);
    if (!known_method(h)) diag_fatal(fip, "Internal error");
    set_checksum_flags(h, s);
    if (!codec_enter(h)) diag_out_of_memory();

    char open_line[2 * FILE_NAME_SIZE + 32] = "";
    if (opt_verbose > 1) {
        snprintf(open_line, sizeof open_line, opt_unlink ? "replacing %s with %s" : "compressing %s into %s",
                 name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
        fputs(open_line, info_stream);
        fflush(info_stream);
        set_line_open(true);
    }
    progress_begin(fip, true, open_line);

    io_status st = header_write(fop, h);
    if (!st.ok) write_failed(fop, st.sys_errno);
    fop->member_bytes = 0;
    fip->member_bytes = 0;

    if (!known_method(h)) diag_fatal(fip, "Internal error");
    bool ok = block_compress_loop(fip, fop, h);
    progress_end();

    if (opt_verbose > 1) {
        fputs("\n", info_stream);
        fflush(info_stream);
    }
    set_line_open(false);
    codec_leave(h);
    return ok;
}

bool decompress_member(file_rec *fip, file_rec *fop, header_rec *h, bool skip) {
    if (!codec_enter(h)) diag_out_of_memory();

    char open_line[2 * FILE_NAME_SIZE + 32] = "";
    if (skip) {
        KAVP_ASSERT(opt_cmd != CMD_TEST);
        KAVP_ASSERT(fop->fd < 0);
        if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 0)
            snprintf(open_line, sizeof open_line, "skipping %s [%s]", name_on(info_stream, fip->name).text.data(),
                     name_on(info_stream, fop->name).text.data());
    } else if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 1) {
        snprintf(open_line, sizeof open_line, opt_unlink ? "restoring %s into %s" : "decompressing %s into %s",
                 name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
    } else if (opt_cmd == CMD_TEST && opt_verbose > 0) {
        if (opt_verbose > 2)
            snprintf(open_line, sizeof open_line, "testing %s [%s]", name_on(info_stream, fip->name).text.data(),
                     name_on(info_stream, fop->name).text.data());
        else
            snprintf(open_line, sizeof open_line, "testing %s", name_on(info_stream, fip->name).text.data());
    }
    if (skip || open_line[0] != '\0') {
        fputs(open_line, info_stream);
        fflush(info_stream);
        set_line_open(true);
    }
    const bool decoding = !skip && (opt_cmd == CMD_DECOMPRESS || opt_cmd == CMD_TEST);
    if (decoding) progress_begin(fip, false, open_line);

    fop->member_bytes = 0;
    fip->member_bytes = 0;

    if (!known_method(h)) diag_fatal(fip, "Internal error");
    bool ok = block_decompress_loop(fip, fop, h, skip);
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
    codec_leave(h);
    return ok;
}

int magic_check(file_rec *f) {
    magic_notes notes{};
    int r = magic_read(f, &notes);
    if (r == CHECK_READ_FAILED) read_failed(f, notes.io.sys_errno);
    if (notes.trailing == magic_notes::GARBAGE) {
        // Whatever that data held was not restored: -U must keep the input.
        f->trailing_garbage = 1;
        diag_warning(f, "ignoring trailing garbage in kavp file");
    }
    if (notes.trailing == magic_notes::ZEROS && opt_verbose >= 2)
        diag_warning(f, "ignoring trailing zero bytes in kavp file");
    if (r > 0) diag_error(f, header_message(r));
    return r;
}

bool header_check(file_rec *f, header_rec *h) {
    header_notes notes{};
    int r = header_read(f, h, opt_force, &notes);
    if (r == CHECK_READ_FAILED) read_failed(f, notes.io.sys_errno);
    if (notes.extra_field && opt_verbose >= 2) diag_print(f, msg_prefix, "ignoring extra field", DIAG_NONE, 0);
    if (r == 0) return true;
    if (r > 0) {
        diag_error(f, header_message(r));
        return false;
    }
    diag_error(f, header_message(-r));
    return true;
}
