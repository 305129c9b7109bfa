#include "cli/member.h"

#include <cstdio>

#include "cli/diag.h"
#include "cli/listing.h"
#include "cli/run_state.h"
#include "cli/shown_name.h"
#include "container/block_loop.h"
#include "container/header_io.h"
#include "container/methods.h"

namespace {

bool known_method(const header_rec *h) {
    return h->method == METHOD_KAV1X_1 || h->method == METHOD_KAV1X_1_15 || h->method == METHOD_KAV1X_999;
}

}  // namespace

bool compress_member(file_rec *fip, file_rec *fop, header_rec *h) {
    header_init(h, fip, fop);
    if (!known_method(h)) diag_fatal(fip, "Internal error");
    set_checksum_flags(h);
    if (!codec_enter(h)) diag_out_of_memory();

    if (opt_verbose > 1) {
        fprintf(info_stream, opt_unlink ? "replacing %s with %s" : "compressing %s into %s",
                name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
        fflush(info_stream);
        set_line_open(true);
    }

    header_write(fop, h);
    fop->member_bytes = 0;
    fip->member_bytes = 0;

    if (!known_method(h)) diag_fatal(fip, "Internal error");
    bool ok = block_compress_loop(fip, fop, h);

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

    if (skip) {
        KAVP_ASSERT(opt_cmd != CMD_TEST);
        KAVP_ASSERT(fop->fd < 0);
        if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 0)
            fprintf(info_stream, "skipping %s [%s]", name_on(info_stream, fip->name).text.data(),
                    name_on(info_stream, fop->name).text.data());
        fflush(info_stream);
        set_line_open(true);
    } else if (opt_cmd == CMD_DECOMPRESS && opt_verbose > 1) {
        fprintf(info_stream, opt_unlink ? "restoring %s into %s" : "decompressing %s into %s",
                name_on(info_stream, fip->name).text.data(), name_on(info_stream, fop->name).text.data());
        fflush(info_stream);
        set_line_open(true);
    } else if (opt_cmd == CMD_TEST && opt_verbose > 0) {
        if (opt_verbose > 2)
            fprintf(info_stream, "testing %s [%s]", name_on(info_stream, fip->name).text.data(),
                    name_on(info_stream, fop->name).text.data());
        else
            fprintf(info_stream, "testing %s", name_on(info_stream, fip->name).text.data());
        fflush(info_stream);
        set_line_open(true);
    }

    fop->member_bytes = 0;
    fip->member_bytes = 0;

    if (!known_method(h)) diag_fatal(fip, "Internal error");
    bool ok = block_decompress_loop(fip, fop, h, skip);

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
