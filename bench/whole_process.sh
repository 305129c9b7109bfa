#!/usr/bin/env bash
# Whole-process benchmark: the built kavp against its peers, as users run them,
# file to file and pipe to pipe, on the reference corpus.
#
#   bench/whole_process.sh [--kavp PATH] [--corpus DIR] [--rounds N] [--all] [--files "a b"]
#                          [--threads "1 2 4 8" | --defaults]
#
# With --threads, the commands are those of the thread table instead: for every
# N listed, kavp -TN compressing (default and -9), decompressing (to /dev/null
# and to a file) and testing, next to lz4 -1, zstd -1 -TN, lz4 -d and zstd -d in
# the same rounds, with the scaling per thread and the peak memory per thread.
#
# With --defaults, each tool as a user types it, file to file: kavp file, lz4
# file, zstd file and pigz file (which keeps its input here, with -k), each
# with -d, next to kavp -T1 and kavp -T64. (lz4 is given the name it would
# choose on a terminal: off one it writes to standard output.) Targets, on a machine of at least 4
# CPUs: kavp file in at most 0.45x the time of lz4 -1 file and of kavp -T1
# file; kavp -T64 no slower than kavp alone (within 5%, the spread of two
# identical runs), on any machine.
#
# Every round runs every command once, in turn, so drift of the machine (heat,
# other load) hits all of them alike. Reported per pair: the median over the
# rounds of time(kavp command) / time(peer command); per command: the median
# wall time and the peak resident memory (largest over the rounds); per
# compressor: the compressed size as a share of the input. The corpus
# (default build/corpus) is made by bench/make-corpus.sh when it is missing.
#
# Needs lz4, zstd, gzip and GNU time (/usr/bin/time); with --install-missing it
# installs the Debian packages lz4 zstd gzip time itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
kavp=""
corpus=""
rounds=5
files="mixed.bin"
install_missing=0
threads=""
defaults=0

while [ $# -gt 0 ]; do
  case "$1" in
    --kavp) kavp=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --all) files="mixed.bin linux.tar llvm.so"; shift ;;
    --files) files=$2; shift 2 ;;
    --install-missing) install_missing=1; shift ;;
    --threads) threads=$2; shift 2 ;;
    --defaults) defaults=1; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -z "$kavp" ]; then
  for cand in "$root/build/release/kavp" "$root/build/bench/kavp" "$root/build/e2e/kavp"; do
    if [ -x "$cand" ]; then kavp=$cand; break; fi
  done
fi
[ -n "$kavp" ] && [ -x "$kavp" ] || { echo "no built kavp found; give --kavp PATH" >&2; exit 2; }
kavp=$(cd "$(dirname "$kavp")" && pwd)/$(basename "$kavp")

missing=()
tools="lz4 zstd gzip"
[ "$defaults" = 1 ] && tools="$tools pigz"
for tool in $tools; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$install_missing" = 1 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing: ${missing[*]} (apt-get install -y ${missing[*]}, or run with --install-missing)" >&2
    exit 2
  fi
fi

if [ -z "$corpus" ]; then
  corpus="$root/build/corpus"
fi
for f in $files; do
  if [ ! -f "$corpus/$f" ]; then
    echo "corpus file $corpus/$f missing: making the corpus with $here/make-corpus.sh $corpus" >&2
    "$here/make-corpus.sh" "$corpus" >&2
    break
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavp-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
rss_file="$work/rss"
T="/usr/bin/time -f %M -o $rss_file"

# name|kind|mode|command. In the command, $T wraps the program measured (so
# its peak memory is recorded), $F is the input, $W the work directory.
commands() {
  cat <<'EOF'
kavp|c|file|$T "$K" -f -o "$W/o.kav" "$F"
kavp -1|c|file|$T "$K" -1 -f -o "$W/o1.kav" "$F"
kavp -9|c|file|$T "$K" -9 -f -o "$W/o9.kav" "$F"
lz4 -1|c|file|$T lz4 -1 -f -q "$F" "$W/o.lz4"
zstd -1|c|file|$T zstd -1 -f -q "$F" -o "$W/o.zst"
gzip -1|c|file|$T gzip -1 -c "$F" > "$W/o.gz"
kavp|c|pipe|cat "$F" | $T "$K" | cat > /dev/null
kavp -1|c|pipe|cat "$F" | $T "$K" -1 | cat > /dev/null
lz4 -1|c|pipe|cat "$F" | $T lz4 -1 | cat > /dev/null
zstd -1|c|pipe|cat "$F" | $T zstd -1 -q | cat > /dev/null
gzip -1|c|pipe|cat "$F" | $T gzip -1 | cat > /dev/null
kavp -d|d|file|$T "$K" -d -f -o "$W/d.out" "$W/ref.kav"
lz4 -d|d|file|$T lz4 -d -f -q "$W/ref.lz4" "$W/d.out"
zstd -d|d|file|$T zstd -d -f -q "$W/ref.zst" -o "$W/d.out"
gzip -d|d|file|$T gzip -d -c "$W/ref.gz" > "$W/d.out"
kavp -d|d|pipe|cat "$W/ref.kav" | $T "$K" -d | cat > /dev/null
lz4 -d|d|pipe|cat "$W/ref.lz4" | $T lz4 -d | cat > /dev/null
zstd -d|d|pipe|cat "$W/ref.zst" | $T zstd -d -q | cat > /dev/null
gzip -d|d|pipe|cat "$W/ref.gz" | $T gzip -d | cat > /dev/null
kavp -t|t|file|$T "$K" -q -t "$W/ref.kav"
lz4 -t|t|file|$T lz4 -q -t "$W/ref.lz4"
zstd -t|t|file|$T zstd -q -t "$W/ref.zst"
gzip -t|t|file|$T gzip -t "$W/ref.gz"
kavp -t|t|pipe|cat "$W/ref.kav" | $T "$K" -q -t
lz4 -t|t|pipe|cat "$W/ref.lz4" | $T lz4 -q -t
EOF
}

# The defaults table: each tool as typed, compressing $F in place (the output
# named by the tool and overwritten every round) and decompressing the copies
# of its output in $W/d.
default_commands() {
  cat <<'EOF'
kavp|c|file|$T "$K" -f "$F"
kavp -T1|c|file|$T "$K" -T1 -f "$F"
kavp -T64|c|file|$T "$K" -T64 -f "$F"
lz4|c|file|$T lz4 -f -q "$F" "$F.lz4"
zstd|c|file|$T zstd -f -q "$F"
pigz|c|file|$T pigz -k -f "$F"
kavp -d|d|file|$T "$K" -d -f "$W/d/x.kav"
kavp -d -T1|d|file|$T "$K" -d -T1 -f "$W/d/x.kav"
kavp -d -T64|d|file|$T "$K" -d -T64 -f "$W/d/x.kav"
lz4 -d|d|file|$T lz4 -d -f -q "$W/d/x.lz4" "$W/d/x"
zstd -d|d|file|$T zstd -d -f -q "$W/d/x.zst"
pigz -d|d|file|$T pigz -d -k -f "$W/d/x.gz"
EOF
}

# kavp command|peer command|mode|target ratio (empty: none); the 0.45 targets
# hold on 4 CPUs or more. -T64 runs the workers of the default (a -T above
# what pays off gets only that), so its target allows for the spread of two
# identical runs.
default_pairs() {
  local t=""
  [ "$(nproc)" -ge 4 ] && t=0.45
  cat <<EOF
kavp|lz4|file|$t
kavp|kavp -T1|file|$t
kavp -T64|kavp|file|1.05
kavp|zstd|file|
kavp|pigz|file|
kavp -d|lz4 -d|file|
kavp -d|kavp -d -T1|file|
kavp -d -T64|kavp -d|file|1.05
kavp -d|zstd -d|file|
kavp -d|pigz -d|file|
EOF
}

report_defaults() {
  printf "%-14s %-5s %10s %12s\n" "command" "mode" "median s" "peak RSS KiB"
  for line in "${cmds[@]}"; do
    IFS='|' read -r name kind mode cmd <<<"$line"
    rss=$(awk -F'|' -v n="$name" -v m="$mode" '$2==n && $4==m && $6>x {x=$6} END {print x+0}' "$times")
    printf "%-14s %-5s %10.3f %12d\n" "$name" "$mode" "$(med_of "$name" "$mode")" "$rss"
  done
  echo
  ratio_table default_pairs
  echo
  printf "%-10s %12s %8s\n" "compressor" "bytes" "ratio"
  for out in "kavp:kav" "lz4:lz4" "zstd:zst" "pigz:gz"; do
    bytes=$(stat -c %s "$F.${out#*:}")
    printf "%-10s %12d %7.2f%%\n" "${out%%:*}" "$bytes" "$(awk -v c="$bytes" -v u="$size" 'BEGIN {print 100 * c / u}')"
  done
  echo
}

# The thread table's commands: kavp and its peers at each thread count.
thread_commands() {
  echo 'lz4 -1|c|file|$T lz4 -1 -f -q "$F" "$W/o.lz4"'
  echo 'lz4 -d|d|null|$T lz4 -d -q -c "$W/ref.lz4" > /dev/null'
  echo 'lz4 -d|d|file|$T lz4 -d -f -q "$W/ref.lz4" "$W/d.out"'
  echo 'zstd -d|d|null|$T zstd -d -q -c "$W/ref.zst" > /dev/null'
  for n in $threads; do
    echo "kavp -T$n|c|file|\$T \"\$K\" -T$n -f -o \"\$W/o.kav\" \"\$F\""
    echo "kavp -9 -T$n|c|file|\$T \"\$K\" -9 -T$n -f -o \"\$W/o9.kav\" \"\$F\""
    echo "zstd -1 -T$n|c|file|\$T zstd -1 -T$n -f -q \"\$F\" -o \"\$W/o.zst\""
    echo "kavp -d -T$n|d|null|\$T \"\$K\" -d -T$n -c \"\$W/ref.kav\" > /dev/null"
    echo "kavp -d -T$n|d|file|\$T \"\$K\" -d -T$n -f -o \"\$W/d.out\" \"\$W/ref.kav\""
    echo "kavp -t -T$n|t|file|\$T \"\$K\" -q -t -T$n \"\$W/ref.kav\""
  done
}

# The thread table's pairs, with the targets set for four threads.
thread_pairs() {
  for n in $threads; do
    t4=""; t4d=""; t1d=""; tz=""
    [ "$n" = 4 ] && { t4=0.45; t4d=0.6; tz=1.0; }
    [ "$n" = 1 ] && t1d=1.0
    echo "kavp -T$n|lz4 -1|file|$t4"
    echo "kavp -T$n|zstd -1 -T$n|file|$tz"
    echo "kavp -d -T$n|lz4 -d|null|$t1d"
    echo "kavp -d -T$n|lz4 -d|file|${t4d:-$t1d}"
    echo "kavp -d -T$n|zstd -d|null|"
  done
}

# kavp command|peer command|kind|target ratio (empty: none)
pairs() {
  cat <<'EOF'
kavp|lz4 -1|c|1.0
kavp|zstd -1|c|
kavp|gzip -1|c|
kavp -1|lz4 -1|c|
kavp -9|zstd -1|c|
kavp -9|gzip -1|c|
kavp -d|lz4 -d|d|1.6
kavp -d|zstd -d|d|
kavp -d|gzip -d|d|
kavp -t|lz4 -d|t|1.6
kavp -t|lz4 -t|t|
kavp -t|zstd -t|t|
EOF
}

# Median of a column of the times file for one command and mode.
med_of() { awk -F'|' -v n="$1" -v m="$2" '$2==n && $4==m {print $5}' "$times" | median; }
ratio_of() {
  awk -F'|' -v a="$1" -v b="$2" -v m="$3" '
    $4==m && $2==a {ta[$1]=$5} $4==m && $2==b {tb[$1]=$5}
    END {for (r in ta) if (r in tb && tb[r] > 0) print ta[r] / tb[r]}' "$times" | median
}

# The time ratios of the pairs the named function lists ("a|b|mode|target"), each against
# its target where it has one.
ratio_table() {
  printf "%-14s %-14s %-5s %12s %8s\n" "kavp" "peer" "mode" "time ratio" "target"
  while IFS='|' read -r a b mode target; do
    ratio=$(ratio_of "$a" "$b" "$mode")
    [ "$ratio" = nan ] && continue
    verdict=""
    [ -n "$target" ] && verdict=$(awk -v x="$ratio" -v t="$target" 'BEGIN {print (x <= t) ? "<= " t " ok" : "> " t " MISSED"}')
    printf "%-14s %-14s %-5s %12.3f %8s\n" "$a" "$b" "$mode" "$ratio" "$verdict"
  done < <("$1")
}

report_threads() {
  printf "%-14s %-5s %10s %12s %14s\n" "command" "mode" "median s" "peak RSS KiB" "RSS limit KiB"
  for line in "${cmds[@]}"; do
    IFS='|' read -r name kind mode cmd <<<"$line"
    rss=$(awk -F'|' -v n="$name" -v m="$mode" '$2==n && $4==m && $6>x {x=$6} END {print x+0}' "$times")
    limit=""
    case "$name" in
      kavp*) n=${name##*-T}; limit=$((2048 + 1536 * n)) ;;
    esac
    flag=""
    [ -n "$limit" ] && [ "$rss" -gt "$limit" ] && flag="  MISSED"
    printf "%-14s %-5s %10.3f %12d %14s%s\n" "$name" "$mode" "$(med_of "$name" "$mode")" "$rss" "$limit" "$flag"
  done
  echo
  ratio_table thread_pairs
  echo
  # Scaling efficiency: the one-thread time over N times the N-thread time.
  printf "%-14s %-5s %s\n" "scaling" "mode" "efficiency per thread count (target at 4: 0.80)"
  for base in "kavp|file" "kavp -9|file" "kavp -d|null" "kavp -t|file"; do
    name=${base%|*}; mode=${base#*|}
    one=$(med_of "$name -T1" "$mode")
    line=""
    for n in $threads; do
      tn=$(med_of "$name -T$n" "$mode")
      line="$line $(awk -v a="$one" -v b="$tn" -v n="$n" 'BEGIN {printf "T%s %.2f", n, (b > 0) ? a / (n * b) : 0}')"
    done
    printf "%-14s %-5s %s\n" "$name" "$mode" "$line"
  done
  echo
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "nan"; exit} if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

K=$kavp
W=$work
export K W

echo "kavp: $kavp"
echo "corpus: $corpus ($files), rounds: $rounds"
echo

for f in $files; do
  src="$corpus/$f"
  F="$work/input"
  cp "$src" "$F"
  size=$(stat -c %s "$F")

  # Reference containers for the decompress and test commands, checked once.
  "$K" -c "$F" > "$W/ref.kav"
  lz4 -1 -c -q "$F" > "$W/ref.lz4"
  zstd -1 -c -q "$F" > "$W/ref.zst"
  gzip -1 -c "$F" > "$W/ref.gz"
  "$K" -d -c "$W/ref.kav" | cmp -s - "$F" || { echo "kavp round trip of $f failed" >&2; exit 1; }
  if [ "$defaults" = 1 ]; then
    mkdir -p "$W/d"
    cp "$W/ref.kav" "$W/d/x.kav"
    lz4 -c -q "$F" > "$W/d/x.lz4"
    zstd -c -q "$F" > "$W/d/x.zst"
    pigz -c "$F" > "$W/d/x.gz"
  fi

  times="$work/times"
  : > "$times"
  if [ "$defaults" = 1 ]; then
    mapfile -t cmds < <(default_commands)
  elif [ -n "$threads" ]; then
    mapfile -t cmds < <(thread_commands)
  else
    mapfile -t cmds < <(commands)
  fi
  for ((r = 1; r <= rounds; r++)); do
    for line in "${cmds[@]}"; do
      IFS='|' read -r name kind mode cmd <<<"$line"
      rm -f "$rss_file"
      t0=$EPOCHREALTIME
      eval "$cmd" > /dev/null 2>&1 || { echo "failed: $name ($mode) on $f" >&2; exit 1; }
      t1=$EPOCHREALTIME
      rss=$(tail -n 1 "$rss_file" 2>/dev/null || echo 0)
      echo "$r|$name|$kind|$mode|$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')|$rss" >> "$times"
    done
  done

  echo "== $f ($size bytes)"
  if [ "$defaults" = 1 ]; then
    report_defaults
    continue
  fi
  if [ -n "$threads" ]; then
    report_threads
    continue
  fi
  printf "%-10s %-5s %10s %12s\n" "command" "mode" "median s" "peak RSS KiB"
  for line in "${cmds[@]}"; do
    IFS='|' read -r name kind mode cmd <<<"$line"
    med=$(awk -F'|' -v n="$name" -v m="$mode" '$2==n && $4==m {print $5}' "$times" | median)
    rss=$(awk -F'|' -v n="$name" -v m="$mode" '$2==n && $4==m && $6>x {x=$6} END {print x+0}' "$times")
    flag=""
    # One thread's 2 MiB and 1.5 MiB for each worker the default may start.
    case "$name" in kavp*) [ "$rss" -gt $((2048 + 1536 * $(nproc))) ] && flag="  > $((2 + 3 * $(nproc) / 2)) MiB" ;; esac
    printf "%-10s %-5s %10.3f %12d%s\n" "$name" "$mode" "$med" "$rss" "$flag"
  done
  echo

  printf "%-10s %-9s %-5s %12s %8s\n" "kavp" "peer" "mode" "time ratio" "target"
  while IFS='|' read -r a b kind target; do
    for mode in file pipe; do
      ratio=$(awk -F'|' -v a="$a" -v b="$b" -v m="$mode" '
        $4==m && $2==a {ta[$1]=$5} $4==m && $2==b {tb[$1]=$5}
        END {for (r in ta) if (r in tb && tb[r] > 0) print ta[r] / tb[r]}' "$times" | median)
      [ "$ratio" = nan ] && continue
      verdict=""
      if [ -n "$target" ]; then
        verdict=$(awk -v x="$ratio" -v t="$target" 'BEGIN {print (x <= t) ? "<= " t " ok" : "> " t " MISSED"}')
      fi
      printf "%-10s %-9s %-5s %12.3f %8s\n" "$a" "$b" "$mode" "$ratio" "$verdict"
    done
  done < <(pairs)
  echo

  printf "%-10s %12s %8s\n" "compressor" "bytes" "ratio"
  for out in "kavp:o.kav" "kavp -1:o1.kav" "kavp -9:o9.kav" "lz4 -1:o.lz4" "zstd -1:o.zst" "gzip -1:o.gz"; do
    name=${out%%:*}
    bytes=$(stat -c %s "$W/${out#*:}")
    printf "%-10s %12d %7.2f%%\n" "$name" "$bytes" "$(awk -v c="$bytes" -v u="$size" 'BEGIN {print 100 * c / u}')"
  done
  echo
done
