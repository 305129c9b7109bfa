/*
 * Maps a method number to its work memory size and, for a header, to its display text and level.
 * method_info edits the header in place: a level of 0 becomes the method's default before the
 * range check at the end. Method 3 texts all point into one static buffer.
 */
#include "container/methods.h"

#include <cstddef>

#include "kav1x.h"

namespace {

// The name of method 3 with room for "/" and a level digit; rewritten by each
// method_info call, so it shows the method of the latest header.
char method_999_name[12] = "KAV1X-999";
constexpr size_t METHOD_999_BASE_LEN = 9;
static_assert(sizeof method_999_name == METHOD_999_BASE_LEN + 3);

}  // namespace

uint32_t work_memory_size(int method) {
    switch (method) {
        case METHOD_KAV1X_1:
            return KAV1X_1_MEM_COMPRESS;
        case METHOD_KAV1X_1_15:
            return KAV1X_1_15_MEM_COMPRESS;
        case METHOD_KAV1X_999:
            return KAV1X_999_MEM_COMPRESS;
        default:
            return 0;
    }
}

int method_info(header_rec *h) {
    switch (h->method) {
        case METHOD_KAV1X_1:
            h->method_text = "KAV1X-1";
            if (h->level == 0) h->level = 3;
            break;
        case METHOD_KAV1X_1_15:
            h->method_text = "KAV1X-1(15)";
            if (h->level == 0) h->level = 1;
            break;
        case METHOD_KAV1X_999:
            // Cuts off a "/" and digit left by an earlier header.
            method_999_name[METHOD_999_BASE_LEN] = '\0';
            if (h->level == 0) {
                h->level = 9;
            } else if (h->writer_version >= 0x0950 && h->library_version >= 0x1020) {
                method_999_name[METHOD_999_BASE_LEN] = '/';
                // Level 7 gives "KAV1X-999/7"; one digit is enough because levels outside 1 to 9
                // end in code 15.
                method_999_name[METHOD_999_BASE_LEN + 1] = static_cast<char>('0' + h->level);
                method_999_name[METHOD_999_BASE_LEN + 2] = '\0';
            }
            h->method_text = method_999_name;
            break;
        default:
            return 14;
    }
    return (h->level >= 1 && h->level <= 9) ? 0 : 15;
}
