#!/usr/bin/env bash
# tools/compare-heaps against direct runs of the probe under the same heaps.
# usage: compare_heaps_test.sh PROBE
set -uo pipefail
probe=$(realpath "$1")
root=$(realpath "$(dirname "$0")/..")
tool=$root/tools/compare-heaps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

check() { # what, got, want
	if [[ $2 == "$3" ]]; then
		((passed++))
	else
		((failed++))
		echo "FAIL: $1: got '$2', want '$3'"
	fi
}

# "size gap" from a direct run: each one value, or lo..hi where they differ
direct() {
	(cd "$work" && LD_PRELOAD=$1 WINEDEBUG=-all "${run[@]}") | tr -d '\r' | awk -F'[][]' '
		function span(lo, hi) { return lo == hi ? lo : lo ".." hi }
		NR == 2 { lo = hi = $4 + 0 }
		NR > 1 { if ($4 < lo) lo = $4 + 0; if ($4 > hi) hi = $4 + 0 }
		NR > 2 { g = $6 - prev; if (NR == 3 || g < glo) glo = g; if (NR == 3 || g > ghi) ghi = g }
		NR > 1 { prev = $6 }
		END { print span(lo, hi), span(glo, ghi) }'
}

table=$("$tool" "$probe")
check "the tool's status" "$?" 0
check "rows for the system heap and three others" "$(grep -c -E '^(system|jemalloc|tcmalloc|mimalloc) ' <<< "$table")" 4
while read -r name version size gap first; do
	run=("$probe")
	case $name in
	heap) continue ;;
	system) lib= ;;
	system-32-bit) lib= run=("$root/build/linux-m32/heap_probe") ;;
	windows-wine) lib= run=(wine "$root/build/mingw-i686/heap_probe.exe") ;;
	jemalloc) lib=libjemalloc.so.2 ;;
	tcmalloc) lib=libtcmalloc_minimal.so.4 ;;
	mimalloc) lib=libmimalloc.so.2 ;;
	esac
	if [[ $version == not ]]; then
		check "$name is reported missing only when the loader lacks it" \
			"$(ldconfig -p | grep -c " $lib ")" 0
		continue
	fi
	check "$name size and gap" "$size $gap" "$(direct "$lib")"
	check "$name first block is an address" "$((first > 0))" 1
done <<< "$table"

# A heap the loader does not know is listed as missing, not left out.
mkdir "$work/bin"
printf '#!/bin/sh\necho "\tlibjemalloc.so.2 (libc6) => /nowhere/libjemalloc.so.2"\n' > "$work/bin/ldconfig"
chmod +x "$work/bin/ldconfig"
table=$(PATH=$work/bin:$PATH "$tool" --markdown "$probe" 2>&1)
check "a refused heap fails the tool" "$?" 1
printf '#!/bin/sh\n' > "$work/bin/ldconfig"
table=$(PATH=$work/bin:$PATH "$tool" --markdown "$probe")
check "missing heaps" "$(grep -c '| not installed |' <<< "$table")" 3
check "system row" "$(grep -c '^| system | glibc' <<< "$table")" 1

out=$("$tool" "$work/no-probe" 2>&1)
check "a missing probe fails the tool" "$?" 1
check "its message" "${out%%:*}" "compare-heaps"

echo "$passed passed, $failed failed"
((failed == 0))
