// The block loops inside one member.
#pragma once

#include "io/file_rec.h"
#include "container/header.h"

[[nodiscard]] bool block_compress_loop(file_rec *fip, file_rec *fop, header_rec *h);
[[nodiscard]] bool block_decompress_loop(file_rec *fip, file_rec *fop, header_rec *h, bool skip);
