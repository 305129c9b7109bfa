// One container member: compressed from an input, or decompressed, tested,
// listed or stepped over, with its progress line and report; and the checks of
// a member's signature and header, with their messages. The container itself
// is written and read by the library's contexts (cli/codec.h); this unit writes
// what they give out, and turns their statuses into the program's messages.
#pragma once

#include "io/file_rec.h"
#include "kav1x_container.h"

struct run_settings;
struct run_record;

[[nodiscard]] bool compress_member(run_record &r, file_rec *fip, file_rec *fop, kav_header *h);

// Starts reading the container on `f`, just opened: its first member comes next.
void begin_container(run_record &r, file_rec *f);
// 0: a member's header follows; above 0: a bad signature (the code of its message), reported;
// MAGIC_NO_MEMBER: no further member (the end of the input, or trailing bytes, reported).
inline constexpr int MAGIC_NO_MEMBER = -1;
[[nodiscard]] int magic_check(run_record &r, file_rec *f);
// true: go on with the member, whose header is in `h`; false: its header was refused and
// reported (`h` holds what was read of it).
[[nodiscard]] bool header_check(run_record &r, file_rec *f, kav_header *h);
// The member's blocks: decoded, tested, listed, or with `skip` passed over.
[[nodiscard]] bool decompress_member(run_record &r, file_rec *fip, file_rec *fop, const kav_header *h, bool skip);

// The stored form of a member's data as the writer is told it: name (into `name`, room for
// KAV_NAME_MAX + 1 bytes), mode, time and the flags of the input and output.
[[nodiscard]] kav_member_info member_info(const run_settings &s, const file_rec *fip, const file_rec *fop, char *name);
