#!/usr/bin/env bash
# Stores sparse files of 2^31 + 1 and 2^32 + 1 bytes, lists them with exact sizes and extracts them
# byte for byte: sizes, positions and sums must hold more than 32 bits everywhere.
# Needs about 13 GB of free disk space in the temporary folder.
set -euo pipefail
tarn=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

two31=$((1 << 31))
two32=$((1 << 32))
# Sparse, with a few bytes of data where block and 32-bit boundaries fall.
truncate -s $((two31 + 1)) big31
printf 'start' | dd of=big31 conv=notrunc status=none
printf 'X' | dd of=big31 bs=1 seek=$two31 conv=notrunc status=none
truncate -s $((two32 + 1)) big32
printf 'edg' | dd of=big32 bs=1 seek=$((two32 - 2)) conv=notrunc status=none

"$tarn" a big.trn -s big31 big32 >add.out
# One block per started MiB, 10 header bytes each, and the names.
blocks31=$(((two31 + 1 + 1048575) / 1048576))
blocks32=$(((two32 + 1 + 1048575) / 1048576))
size=$((4 + 5 + blocks31 * 10 + two31 + 1 + 5 + blocks32 * 10 + two32 + 1))
grep -q -- "^-> $size in " add.out
test "$(stat -c %s big.trn)" -eq "$size"

"$tarn" l big.trn >list.out
printf '%10d -> %10d s big31\n%10d -> %10d s big32\n%10d -> %10d total\n' \
  $((two31 + 1)) $((5 + blocks31 * 10 + two31 + 1)) \
  $((two32 + 1)) $((5 + blocks32 * 10 + two32 + 1)) \
  $((two31 + two32 + 2)) "$size" >list.expected
diff list.expected list.out

mkdir out
(cd out && "$tarn" x ../big.trn >/dev/null)
cmp big31 out/big31
cmp big32 out/big32
echo "large entries: stored, listed and extracted"
