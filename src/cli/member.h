// One container member: compressed from an input, or decompressed, tested,
// listed or stepped over, with its progress line and report; and the checks of
// a member's signature and header, with their messages.
#pragma once

#include "container/block_codec.h"
#include "container/header.h"
#include "container/header_io.h"
#include "io/file_rec.h"

[[nodiscard]] bool compress_member(file_rec *fip, file_rec *fop, header_rec *h);
[[nodiscard]] bool decompress_member(file_rec *fip, file_rec *fop, header_rec *h, bool skip);
[[nodiscard]] bool block_compress_loop(file_rec *fip, file_rec *fop, header_rec *h);
[[nodiscard]] bool block_decompress_loop(file_rec *fip, file_rec *fop, header_rec *h, bool skip);

// 0: a member's header follows; above 0: a bad signature, reported; -1: no further member.
[[nodiscard]] int magic_check(file_rec *f);
// true: go on with the member; false: its header was refused and reported.
[[nodiscard]] bool header_check(file_rec *f, header_rec *h);

// The run's settings as the container code takes them.
[[nodiscard]] writer_settings run_writer_settings();
[[nodiscard]] block_codec run_block_codec(const header_rec *h);

// Reports a block loop's outcome on the records it concerns; true for BLOCK_OK. Fatal
// outcomes end the run here.
bool report_block_result(block_result r, file_rec *fip, file_rec *fop);
