#!/usr/bin/env bash
# A Windows build, 32- or 64-bit, must need no DLL beyond KERNEL32.dll and msvcrt.dll.
# usage: windows_imports.sh heap_probe.exe
set -euo pipefail
dlls=$(objdump -p "$1" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
if [[ $dlls != "KERNEL32.dll msvcrt.dll " ]]; then
	echo "heap_probe.exe imports: $dlls"
	exit 1
fi
