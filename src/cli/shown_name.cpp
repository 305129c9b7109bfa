#include "cli/shown_name.h"

#include <cstdint>
#include <cstring>

#include "io/platform_io.h"

namespace {

// The bytes a strict UTF-8 character has after its first one, with the range its
// second byte must lie in (narrower after some first bytes: that is what rules
// out overlong forms, surrogates and code points above U+10FFFF).
struct utf8_lead {
    uint8_t more;
    uint8_t second_lo;
    uint8_t second_hi;
};

constexpr utf8_lead lead_of(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};  // ASCII, a lone continuation byte, or a byte no character begins with
}

static_assert(lead_of(0xC0).more == 0 && lead_of(0xC1).more == 0 && lead_of(0xF5).more == 0);

// The length of the strict UTF-8 character at `s` (`n` bytes left), 0 when none begins there.
size_t utf8_length(const uint8_t *s, size_t n) {
    const utf8_lead l = lead_of(s[0]);
    if (l.more == 0 || n < size_t{l.more} + 1u) return 0;
    if (s[1] < l.second_lo || s[1] > l.second_hi) return 0;
    for (size_t k = 2; k <= l.more; ++k)
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
    return size_t{l.more} + 1u;
}

// U+0080..U+009F, the C1 controls (0x9B alone is CSI to many terminals), are C2 80..C2 9F.
bool is_c1(const uint8_t *s, size_t len) {
    return len == 2 && s[0] == 0xC2 && s[1] <= 0x9F;
}

}  // namespace

shown_name name_on_terminal(const char *name) {
    shown_name out{};
    const auto *s = reinterpret_cast<const uint8_t *>(name);
    const size_t n = strnlen(name, out.text.size() - 1);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            out.text[o++] = s[i] < 0x20 || s[i] == 0x7F ? '?' : static_cast<char>(s[i]);
            i += 1;
            continue;
        }
        const size_t len = utf8_length(s + i, n - i);
        if (len == 0) {
            out.text[o++] = '?';  // one for every byte that is not part of a character
            i += 1;
        } else if (is_c1(s + i, len)) {
            out.text[o++] = '?';
            i += len;
        } else {
            memcpy(out.text.data() + o, s + i, len);
            o += len;
            i += len;
        }
    }
    out.text[o] = '\0';
    return out;
}

shown_name name_on(FILE *stream, const char *name) {
    if (is_terminal(fileno(stream))) return name_on_terminal(name);
    shown_name out{};
    const size_t n = strnlen(name, out.text.size() - 1);
    memcpy(out.text.data(), name, n);
    out.text[n] = '\0';
    return out;
}
