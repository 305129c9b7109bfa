#!/usr/bin/env bash
# Makes the benchmark corpus in DIR (default: build/corpus) from Debian
# packages, so that any clone can run the benchmarks on the same bytes:
#
#   linux.tar  the first 200 MiB of the Linux 6.1 source tarball
#              (package linux-source-6.1): source code and text
#   llvm.so    the LLVM 14 shared library (package libllvm14): x86-64
#              machine code and tables
#   mixed.bin  64 MiB of both, 1 MiB of each in turn (linux.tar from 0, 3,
#              6, ... MiB, llvm.so from 0, 2, 4, ... MiB): a quick, mixed input
#
#   bench/make-corpus.sh [DIR]
#
# Also needs xz-utils and coreutils. Missing packages are installed with
# apt-get (as root, else through sudo). Files already made are kept; each is
# written under a temporary name first, so an interrupted run leaves no
# truncated file behind.
set -euo pipefail

case "${1:-}" in
  -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
esac

dir=${1:-build/corpus}
linux_tarball=/usr/src/linux-source-6.1.tar.xz
llvm_library=/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1
linux_bytes=$((200 * 1024 * 1024))

need() {
  local missing=()
  for pkg in "$@"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

mkdir -p "$dir"
work=$(mktemp -d "$dir/.make-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ ! -s "$dir/linux.tar" ]; then
  need linux-source-6.1 xz-utils
  # head closes the pipe after 200 MiB; the size check below tells a short
  # tarball from that.
  xz -dc "$linux_tarball" | head -c "$linux_bytes" > "$work/linux.tar" || true
  size=$(stat -c %s "$work/linux.tar")
  [ "$size" -eq "$linux_bytes" ] || { echo "$linux_tarball gave $size bytes, not $linux_bytes" >&2; exit 1; }
  mv "$work/linux.tar" "$dir/linux.tar"
fi

if [ ! -s "$dir/llvm.so" ]; then
  need libllvm14
  cp "$llvm_library" "$work/llvm.so"
  mv "$work/llvm.so" "$dir/llvm.so"
fi

if [ ! -s "$dir/mixed.bin" ]; then
  for i in $(seq 0 31); do
    dd if="$dir/linux.tar" bs=1M skip=$((i * 3)) count=1 status=none
    dd if="$dir/llvm.so" bs=1M skip=$((i * 2)) count=1 status=none
  done > "$work/mixed.bin"
  size=$(stat -c %s "$work/mixed.bin")
  [ "$size" -eq $((64 * 1024 * 1024)) ] || { echo "mixed.bin came out at $size bytes" >&2; exit 1; }
  mv "$work/mixed.bin" "$dir/mixed.bin"
fi

ls -l "$dir/linux.tar" "$dir/llvm.so" "$dir/mixed.bin"
