# bash completion for kavp and unkavp. Plain bash 4.4 or later: it uses none
# of the helpers of the bash-completion package.

_kavp_long_options=(
    --best --fast --decompress --uncompress --extract --test --list --ls --ls= --info --sysinfo
    --license --help --version --intro --checksum --no-checksum --crc32 --delete --unlink --keep
    --force --name --no-name --output= --path= --suffix= --filter= --threads= --quiet --silent
    --verbose --stdout --to-stdout --no-stdin --no-mode --no-time --no-warn --ignore-warn
    --no-color --mono --color
)
_kavp_short_options=(
    -1 -2 -3 -4 -5 -6 -7 -8 -9 -d -x -l -t -h -H '-?' -I -V -L -q -v -c -f -F -n -N -P -k -U -C
    -o -p -S -T
)

# Splits the command line up to the cursor into the words the shell will
# pass, without their quotes, into the caller's `words`. `keep` is the length
# of the part of the last word that readline leaves in place: it replaces
# only what follows the last word-break character (such as '=' or ':') or an
# unclosed quote. `tilde` tells whether the last word begins with an unquoted
# '~'.
_kavp_split() {
    local line=$1 breaks=${COMP_WORDBREAKS-$' \t\n"\'><=;|&(:'}
    local c word="" quote="" started=0 i brk=0 opened=0
    words=() keep=0 tilde=0
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else word+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=""
            elif [[ $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
                word+=${line:i+1:1}
                ((i++))
            else
                word+=$c
            fi
        elif [[ $c == '\' ]]; then
            ((i++))
            word+=${line:i:1}
            started=1
        elif [[ $c == [\'\"] ]]; then
            quote=$c opened=${#word} started=1
        elif [[ $c == [[:space:]\;\|\&\<\>\(\)] ]]; then
            ((started)) && words+=("$word")
            word="" started=0 brk=0 tilde=0
            # Operators are words of their own, so that a redirection is seen.
            [[ $c == [[:space:]] ]] || words+=("$c")
        else
            ((started)) || [[ $c != '~' ]] || tilde=1
            word+=$c
            started=1
            [[ $breaks == *"$c"* ]] && brk=${#word}
        fi
    done
    keep=$brk
    [[ -n $quote ]] && keep=$opened
    words+=("$word")
}

# Whether $1, as readline will test it (a leading ~ or ~user expanded), is a
# directory.
_kavp_is_dir() {
    local t=$1 user home
    if [[ $t == '~'* ]]; then
        user=${t%%/*}
        user=${user#\~}
        [[ -z $user || $user =~ ^[A-Za-z0-9._][A-Za-z0-9._-]*$ ]] || return 1
        eval "home=~$user"
        [[ $home == '~'* ]] && return 1
        t=$home${t:${#user}+1}
    fi
    [[ -d $t ]]
}

# Sets COMPREPLY from whole-word candidates, without the part of the word
# that readline keeps; a single candidate ending in '/' or '=' is not
# followed by a blank. Readline marks a candidate that names a directory with
# a slash of its own (also inside quotes, where it cannot see one already
# there), so such a candidate goes without one; a directory behind a prefix
# (as in -pDIR) keeps the slash given here.
_kavp_reply() {
    local c
    COMPREPLY=()
    for c in "$@"; do
        c=${c:keep}
        [[ $c == ?*/ ]] && _kavp_is_dir "${c%/}" && c=${c%/}
        COMPREPLY+=("$c")
    done
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ || ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}

# The names beginning with $1 (directories with a trailing slash), one entry
# each into the caller's `names` whatever characters they hold. $2 selects:
# "files", "dirs", or "kav" (directories and containers).
_kavp_names() {
    local cur=$1 kind=$2 suffix=$3 base=$1 user="" home="" f lower
    if ((tilde)) && [[ $cur == '~'* ]]; then
        user=${cur%%/*}
        user=${user#\~}
        [[ -z $user || $user =~ ^[A-Za-z0-9._][A-Za-z0-9._-]*$ ]] || return 0
        eval "home=~$user"
        [[ $home == '~'* ]] && return 0
        base=$home${cur:${#user}+1}
    fi
    names=()
    mapfile -d '' -t names < <(
        shopt -s nullglob dotglob
        shopt -u failglob nocaseglob
        unset GLOBIGNORE
        for f in "$base"*; do
            if [[ -d $f ]]; then
                printf '%s/\0' "$f"
            elif [[ $kind == files ]]; then
                printf '%s\0' "$f"
            elif [[ $kind == kav ]]; then
                lower=${f,,}
                if [[ $lower == *.kav || $lower == *.kavp || $lower == *.jeb || $lower == *.tav ]] ||
                    [[ -n $suffix && $lower == ?*"${suffix,,}" ]]; then
                    printf '%s\0' "$f"
                fi
            fi
        done
    )
    if [[ -n $home ]]; then
        for f in "${!names[@]}"; do names[f]="~$user${names[f]:${#home}}"; done
    fi
    return 0
}

# Candidates for the value of an option: $1 the prefix typed before the
# value, $2 the kind of value, $3 the value typed so far.
_kavp_value() {
    local prefix=$1 kind=$2 val=$3 n rest c
    local -a names=() out=()
    case $kind in
        files | dirs)
            _kavp_names "$val" "$kind"
            for n in "${names[@]}"; do out+=("$prefix$n"); done
            _kavp_reply "${out[@]}"
            compopt -o filenames 2>/dev/null
            ;;
        filter | threads)
            local last=16
            [[ $kind == threads ]] && last=64
            for ((n = 1; n <= last; n++)); do [[ $n == "$val"* ]] && out+=("$prefix$n"); done
            _kavp_reply "${out[@]}"
            ;;
        ls)
            # The flags typed so far, each once, followed by any choice of the others.
            [[ $val =~ ^[FGQ]*$ ]] || return 0
            rest=FGQ
            for ((n = 0; n < ${#val}; n++)); do
                c=${val:n:1}
                [[ $rest == *$c* ]] || return 0
                rest=${rest/$c/}
            done
            out=("$val")
            for ((n = 0; n < ${#rest}; n++)); do
                for c in "${out[@]}"; do out+=("$c${rest:n:1}"); done
            done
            local -a full=()
            for c in "${out[@]}"; do [[ -n $c ]] && full+=("$prefix$c"); done
            _kavp_reply "${full[@]}"
            ;;
        *) COMPREPLY=() ;;
    esac
    return 0
}

# The long option an abbreviation stands for (an exact name wins), without
# any '='; empty when there is none or more than one.
_kavp_long_name() {
    local typed=$1 o name found=""
    for o in "${_kavp_long_options[@]}"; do
        [[ ${o%=} == "$typed" ]] && { printf '%s' "$typed"; return; }
    done
    for o in "${_kavp_long_options[@]}"; do
        name=${o%=}
        if [[ $name == "$typed"* && $name != "$found" ]]; then
            [[ -n $found ]] && return
            found=$name
        fi
    done
    printf '%s' "$found"
}

# The suffix an -S value gives (its leading dots skipped), into the caller's
# `suffix`.
_kavp_suffix_of() {
    local v=$1
    while [[ $v == .* ]]; do v=${v#.}; done
    suffix=${v:+.$v}
}

# The kind of value a long option takes, empty for none.
_kavp_long_kind() {
    case $1 in
        --output) echo files ;;
        --path) echo dirs ;;
        --filter) echo filter ;;
        --threads) echo threads ;;
        --ls) echo ls ;;
        --suffix) echo suffix ;;
    esac
}

_kavp() {
    local -a words=()
    local keep=0 tilde=0 line
    if [[ -v COMP_LINE ]]; then
        line=${COMP_LINE:0:COMP_POINT}
    else
        printf -v line '%s ' "${COMP_WORDS[@]:0:COMP_CWORD+1}"
        line=${line% }
    fi
    _kavp_split "$line"

    # Variable assignments before the command name.
    local first=0
    while ((first < ${#words[@]} - 1)) && [[ ${words[first]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do ((first++)); done
    local cmd=${words[first]##*/}
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]} prev=""
    ((cword > first)) && prev=${words[cword - 1]}

    # What the words before this one say: the end of the options, a command
    # that reads containers, a suffix.
    local reads_kav=0 ended=0 suffix="" w i letters long next_is=""
    [[ ${cmd,,} == un* ]] && reads_kav=1
    for ((i = first + 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -n $next_is ]]; then
            [[ $next_is == suffix ]] && _kavp_suffix_of "$w"
            next_is=""
            continue
        fi
        [[ $w == -- ]] && { ended=1; break; }
        case $w in
            --?*)
                long=$(_kavp_long_name "${w%%=*}")
                case $long in
                    --decompress | --uncompress | --extract | --test | --list | --ls | --info) reads_kav=1 ;;
                    --suffix) [[ $w == *=* ]] && _kavp_suffix_of "${w#*=}" ;;
                esac
                [[ $w != *=* && -n $long && -n $(_kavp_long_kind "$long") && $long != --ls && $long != --threads ]] &&
                    next_is=$(_kavp_long_kind "$long")
                ;;
            -?*)
                # Clusters such as -dv; what follows o, S, p or T is their argument.
                letters=${w#-}
                letters=${letters%%[oSpT]*}
                [[ $letters == *[dxtl]* ]] && reads_kav=1
                local arg=${w:${#letters}+1}
                case ${w:${#letters}+1:1} in
                    o) [[ -z ${arg:1} ]] && next_is=files ;;
                    S) if [[ -z ${arg:1} ]]; then next_is=suffix; else _kavp_suffix_of "${arg:1}"; fi ;;
                esac
                ;;
        esac
    done

    if ((ended)) || [[ $cur != -* ]]; then
        if ((!ended)) && [[ $prev == [\<\>] ]]; then
            _kavp_value "" files "$cur"
            return 0
        fi
        # The argument of the option before, or a file.
        case ${next_is:-file} in
            file)
                local -a names=()
                if ((reads_kav)); then _kavp_names "$cur" kav "$suffix"; else _kavp_names "$cur" files; fi
                _kavp_reply "${names[@]}"
                compopt -o filenames 2>/dev/null
                ;;
            *) _kavp_value "" "$next_is" "$cur" ;;
        esac
        return 0
    fi
    if [[ -n $next_is ]]; then
        _kavp_value "" "$next_is" "$cur"
        return 0
    fi

    local -a out=()
    local o
    if [[ $cur == --*=* ]]; then
        long=$(_kavp_long_name "${cur%%=*}")
        _kavp_value "${cur%%=*}=" "$(_kavp_long_kind "$long")" "${cur#*=}"
        return 0
    fi
    if [[ $cur == --* ]]; then
        for o in "${_kavp_long_options[@]}"; do [[ $o == "$cur"* ]] && out+=("$o"); done
        _kavp_reply "${out[@]}"
        return 0
    fi
    # A short cluster: the value attached to o, p, T or S, else the options.
    letters=${cur#-}
    letters=${letters%%[oSpT]*}
    local at=$((${#letters} + 1))
    if ((at < ${#cur} - 1)); then
        case ${cur:at:1} in
            o) _kavp_value "${cur:0:at+1}" files "${cur:at+1}" ;;
            p) _kavp_value "${cur:0:at+1}" dirs "${cur:at+1}" ;;
            T) _kavp_value "${cur:0:at+1}" threads "${cur:at+1}" ;;
            *) COMPREPLY=() ;;
        esac
        return 0
    fi
    for o in "${_kavp_short_options[@]}" "${_kavp_long_options[@]}"; do [[ $o == "$cur"* ]] && out+=("$o"); done
    _kavp_reply "${out[@]}"
    return 0
}

complete -F _kavp kavp unkavp
