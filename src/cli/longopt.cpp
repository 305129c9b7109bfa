// The long-option parser: see longopt.h for the interface.
#include "cli/longopt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A lone "-" counts as a non-option, so it is kept among the file arguments.
bool is_nonoption(const char *arg) {
    return arg[0] != '-' || arg[1] == '\0';
}

// Swaps the skipped non-options [first_nonopt, last_nonopt) with the options
// processed after them [last_nonopt, optind), each block keeping its order.
// Three reversals do it in place, without allocating.
void exchange(longopt_state_rec &st, char **argv) {
    char **bottom = argv + st.first_nonopt;
    char **top = argv + st.optind;
    const int options_len = st.optind - st.last_nonopt;
    std::reverse(bottom, top);
    std::reverse(bottom, bottom + options_len);
    std::reverse(bottom + options_len, top);
    st.first_nonopt += options_len;
    st.last_nonopt = st.optind;
}

// Before moving to a new element in permute mode: gather the non-options
// skipped so far behind the options seen since.
void permute_pending(longopt_state_rec &st, char **argv) {
    if (st.first_nonopt != st.last_nonopt && st.last_nonopt != st.optind)
        exchange(st, argv);
    else if (st.last_nonopt != st.optind)
        st.first_nonopt = st.optind;
}

int end_of_options(longopt_state_rec &st) {
    if (st.first_nonopt != st.last_nonopt) st.optind = st.first_nonopt;
    return -1;
}

// The short options proper, without the ordering prefix.
const char *option_chars(const char *shortopts) {
    return (shortopts[0] == '-' || shortopts[0] == '+') ? shortopts + 1 : shortopts;
}

int parse_long(longopt_state_rec &st, int argc, char **argv, const char *shortopts, const long_option *longopts,
               int *longind) {
    const char *element = argv[st.optind];
    char *name = st.nextchar;
    char *name_end = name;
    while (*name_end != '\0' && *name_end != '=' && *name_end != '#') ++name_end;
    const size_t name_len = static_cast<size_t>(name_end - name);

    const long_option *exact = nullptr;
    const long_option *candidate = nullptr;
    int exact_index = -1;
    int candidate_index = -1;
    bool ambiguous = false;
    bool no_abbrev = false;
    for (int i = 0; longopts[i].name != nullptr; ++i) {
        const long_option *p = &longopts[i];
        if (std::strncmp(p->name, name, name_len) != 0) continue;
        if (p->has_arg & LONGOPT_NO_ABBREV) no_abbrev = true;
        if (std::strlen(p->name) == name_len) {
            exact = p;
            exact_index = i;
            break;
        }
        if (candidate == nullptr) {
            candidate = p;
            candidate_index = i;
        } else {
            ambiguous = true;
        }
    }

    st.nextchar = nullptr;
    if (exact == nullptr) {
        // A prefix of a name that must not be abbreviated is unknown, not ambiguous.
        if (no_abbrev) {
            if (st.opterr) std::fprintf(stderr, "%s: unrecognized option `%s'\n", argv[0], element);
            ++st.optind;
            return 0;
        }
        if (ambiguous) {
            if (st.opterr) std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], element);
            ++st.optind;
            return 0;
        }
        if (candidate == nullptr) {
            if (st.opterr) std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], name);
            ++st.optind;
            return 0;
        }
    }
    const long_option *found = exact != nullptr ? exact : candidate;
    const int index = exact != nullptr ? exact_index : candidate_index;
    const int kind = found->has_arg & LONGOPT_ARG_MASK;

    ++st.optind;
    if (*name_end != '\0') {
        // A separator: its text is the argument, an empty one counts as none.
        if (kind == LONGOPT_NO_ARG) {
            if (st.opterr) std::fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0], found->name);
            return 0;
        }
        if (name_end[1] != '\0') st.optarg = name_end + 1;
    }
    if (st.optarg == nullptr && kind == LONGOPT_REQUIRED_ARG) {
        const bool attached = (found->has_arg & LONGOPT_ARG_ATTACHED) != 0;
        if (!attached && st.optind < argc) {
            st.optarg = argv[st.optind++];
        } else {
            if (st.opterr)
                std::fprintf(stderr, "%s: option `--%s%s' requires an argument\n", argv[0], found->name,
                             attached ? "=" : "");
            return shortopts[0] == ':' ? ':' : 0;
        }
    }
    if (longind != nullptr) *longind = index;
    if (found->flag != nullptr) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
}

int parse_short(longopt_state_rec &st, int argc, char **argv, const char *shortopts) {
    const char c = *st.nextchar++;
    const char *entry = std::strchr(option_chars(shortopts), c);
    if (*st.nextchar == '\0') ++st.optind;

    if (c == ':' || entry == nullptr) {
        if (st.opterr) std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        st.optopt = static_cast<unsigned char>(c);
        return 0;
    }
    if (entry[1] != ':') return static_cast<unsigned char>(c);

    if (entry[2] == ':') {
        // Optional argument: only the rest of the same element.
        if (*st.nextchar != '\0') {
            st.optarg = st.nextchar;
            ++st.optind;
        }
        st.nextchar = nullptr;
        return static_cast<unsigned char>(c);
    }
    int result = static_cast<unsigned char>(c);
    if (*st.nextchar != '\0') {
        st.optarg = st.nextchar;
        ++st.optind;
    } else if (st.optind >= argc) {
        if (st.opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
        st.optopt = static_cast<unsigned char>(c);
        result = shortopts[0] == ':' ? ':' : 0;
    } else {
        st.optarg = argv[st.optind++];
    }
    st.nextchar = nullptr;
    return result;
}

}  // namespace

int longopt_parse(longopt_state_rec *state, int argc, char **argv, const char *shortopts, const long_option *longopts,
                  int *longind) {
    longopt_state_rec &st = *state;
    if (longind != nullptr) *longind = -1;
    st.optarg = nullptr;

    if (st.optind == 0) {
        st.nextchar = nullptr;
        st.optind = st.first_nonopt = st.last_nonopt = 1;
        if (shortopts[0] == '-')
            st.ordering = LONGOPT_RETURN_IN_ORDER;
        else if (shortopts[0] == '+')
            st.ordering = LONGOPT_REQUIRE_ORDER;
        else
            st.ordering = LONGOPT_PERMUTE;
    }

    if (st.nextchar == nullptr || *st.nextchar == '\0') {
        if (st.ordering == LONGOPT_PERMUTE) {
            permute_pending(st, argv);
            while (st.optind < argc && is_nonoption(argv[st.optind])) ++st.optind;
            st.last_nonopt = st.optind;
        }
        if (st.optind >= argc) return end_of_options(st);
        if (std::strcmp(argv[st.optind], "--") == 0) {
            ++st.optind;
            if (st.first_nonopt != st.last_nonopt && st.last_nonopt != st.optind)
                exchange(st, argv);
            else if (st.first_nonopt == st.last_nonopt)
                st.first_nonopt = st.optind;
            st.last_nonopt = st.optind = argc;
            return end_of_options(st);
        }
        if (is_nonoption(argv[st.optind])) {
            if (st.ordering == LONGOPT_REQUIRE_ORDER) return -1;
            st.optarg = argv[st.optind++];
            return 1;
        }
        const bool is_long = longopts != nullptr && argv[st.optind][1] == '-';
        st.nextchar = argv[st.optind] + (is_long ? 2 : 1);
        if (is_long) return parse_long(st, argc, argv, shortopts, longopts, longind);
    }
    return parse_short(st, argc, argv, shortopts);
}
