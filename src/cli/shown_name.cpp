#include "cli/shown_name.h"

#include <cstdint>
#include <cstring>

#include "io/platform_io.h"

static bool is_control(char c) {
    auto b = static_cast<uint8_t>(c);
    return b < 0x20 || b == 0x7F;
}

shown_name name_on(FILE *stream, const char *name) {
    shown_name s{};
    size_t n = strnlen(name, s.text.size() - 1);
    memcpy(s.text.data(), name, n);
    if (is_terminal(fileno(stream))) {
        for (size_t i = 0; i < n; ++i)
            if (is_control(s.text[i])) s.text[i] = '?';
    }
    return s;
}
