// One container member: compressed from an input, or decompressed, tested,
// listed or stepped over.
#pragma once

#include "io/file_rec.h"
#include "container/header.h"

[[nodiscard]] bool compress_member(file_rec *fip, file_rec *fop, header_rec *h);
[[nodiscard]] bool decompress_member(file_rec *fip, file_rec *fop, header_rec *h, bool skip);
