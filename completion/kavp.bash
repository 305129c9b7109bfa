# bash completion for kavp and unkavp

_kavp_kav_files() {
    # Directories (to walk into) and files ending in .kav, any letter case;
    # with -o filenames bash marks the directories with a slash.
    local cur=$1 f
    local -a out=()
    while IFS= read -r f; do
        if [[ -d $f ]]; then
            out+=("$f")
        else
            local lower=${f,,}
            [[ $lower == *.kav ]] && out+=("$f")
        fi
    done < <(compgen -f -- "$cur")
    COMPREPLY=("${out[@]}")
    compopt -o filenames 2>/dev/null
}

_kavp() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local opts="-1 -2 -3 -4 -5 -6 -7 -8 -9 -d -x -l -t -h -H -I -V -L -q -v -c -f -F -n -N -P -k -U -C
        -o -p -S -T
        --best --fast --decompress --uncompress --extract --test --list --ls --ls= --info --sysinfo
        --license --help --version --intro --checksum --no-checksum --crc32 --delete --unlink --keep
        --force --name --no-name --output= --path= --suffix= --filter= --threads= --quiet --silent
        --verbose --stdout --to-stdout --no-stdin --no-mode --no-time --no-warn --ignore-warn
        --no-color --mono --color"

    # Arguments of options.
    case $prev in
        -o)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        -S)
            COMPREPLY=()
            return 0
            ;;
    esac
    case $cur in
        --output=* | --path=*)
            local key=${cur%%=*} val=${cur#*=}
            if [[ $key == --path ]]; then
                COMPREPLY=($(compgen -d -- "$val"))
            else
                COMPREPLY=($(compgen -f -- "$val"))
            fi
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --filter=*)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16" -- "${cur#*=}"))
            return 0
            ;;
        --ls=*)
            COMPREPLY=($(compgen -W "F G Q FG FQ GQ FGQ" -- "${cur#*=}"))
            return 0
            ;;
        --threads=* | --suffix=*)
            COMPREPLY=()
            return 0
            ;;
        -p?*)
            COMPREPLY=($(compgen -P -p -d -- "${cur#-p}"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        -*)
            COMPREPLY=($(compgen -W "$opts" -- "$cur"))
            [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
            return 0
            ;;
    esac

    # File arguments: containers when the command reads them, else any file.
    local reads_kav=0 w i
    local cmd=${COMP_WORDS[0]##*/}
    [[ ${cmd,,} == un* ]] && reads_kav=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        [[ $w == -- ]] && break
        case $w in
            --decompress | --uncompress | --extract | --test | --list | --ls | --ls=* | --info)
                reads_kav=1
                ;;
            --*) ;;
            -[!-]*)
                # Clusters such as -dv; the letters after -o, -S or -p are their argument.
                local letters=${w#-}
                letters=${letters%%[oSpT]*}
                [[ $letters == *[dxtl]* ]] && reads_kav=1
                ;;
        esac
    done
    if ((reads_kav)); then
        _kavp_kav_files "$cur"
    else
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _kavp kavp unkavp
