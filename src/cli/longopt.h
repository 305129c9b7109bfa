// The program's own short- and long-option parser. It differs from the usual
// interface in three ways the option tables rely on: a long option may forbid
// abbreviation, may demand an attached argument, and every error is returned
// as 0 (because '?' is a real option here); '=' and '#' both separate a long
// option's name from its argument.
#pragma once

// Argument kinds in the low bits of long_option::has_arg, flag bits above them.
inline constexpr int LONGOPT_NO_ARG = 0;
inline constexpr int LONGOPT_REQUIRED_ARG = 1;
inline constexpr int LONGOPT_OPTIONAL_ARG = 2;
inline constexpr int LONGOPT_ARG_MASK = 0x0F;
inline constexpr int LONGOPT_NO_ABBREV = 0x10;     // the name must be typed in full
inline constexpr int LONGOPT_ARG_ATTACHED = 0x20;  // only --name=value, never the next element

// Orderings: stop at the first non-option, permute (default), return non-options as 1.
inline constexpr int LONGOPT_REQUIRE_ORDER = 0;
inline constexpr int LONGOPT_PERMUTE = 1;
inline constexpr int LONGOPT_RETURN_IN_ORDER = 2;

struct long_option {
    const char *name;  // without the leading "--"; null ends a table
    int has_arg;
    int *flag;  // when set, a match stores val here and the parser returns 0
    int val;
};

struct longopt_state_rec {
    int optind;        // next element to look at; 0 starts a new parse
    char *optarg;      // argument of the option just returned
    int opterr;        // nonzero: print error messages
    int optopt;        // option character of the last short-option error
    char *nextchar;    // rest of the current short-option cluster
    int first_nonopt;  // skipped non-options: [first_nonopt, last_nonopt)
    int last_nonopt;
    int ordering;
};

// -1 when the options are exhausted (optind then indexes the first non-option),
// a short option's character, a long option's val (0 when its flag is set),
// 0 for any error (':' for a missing argument when shortopts begins with ':'),
// 1 for a non-option in return-in-order mode. Reorders argv in permute mode.
// The parse's state is the caller's `st` (optind 0 starts a new parse).
int longopt_parse(longopt_state_rec *st, int argc, char **argv, const char *shortopts, const long_option *longopts,
                  int *longind);
