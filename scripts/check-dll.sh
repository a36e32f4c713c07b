#!/usr/bin/env bash
# Checks the DLL's shape: PE32 for i386, exactly the eight undecorated exports,
# exactly the eight undecorated imports from the two outside DLLs, and no
# compiler runtime DLL among its imports.
set -u
dll=${1:?usage: check-dll.sh zelupdm.dll}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll") || exit 1
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

check "PE32 i386" 'grep -q "file format pei-i386" <<<"$dump"'
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk '/^\t\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
want_exports="zelManagedGetModemSpeed zelManagedIsUpdateAvailable zelManagedPreparePublished zelManagedSetSampleInterval zelManagedSetUpdateThreshold zelManagedStart zelManagedStop zelManagedUpdate "
check "exports are exactly the eight entry points (got: $exports)" '[ "$exports" = "$want_exports" ]'

imports_of() { sed -n "/DLL Name: $1/,/^\$/p" <<<"$dump" | awk 'NR > 2 && NF >= 3 {print $3}' | sort | tr '\n' ' '; }
got=$(imports_of zelupd.dll)
check "imports from zelupd.dll (got: $got)" '[ "$got" = "zelCancelUpdate zelGetBytesReceived zelIsUpdateAvailable zelPrepareEx zelUpdate " ]'
got=$(imports_of kovRate.dll)
check "imports from kovRate.dll (got: $got)" '[ "$got" = "kovGetCurrentConnectSpeed kovStartBandwidthManager kovStopBandwidthManager " ]'
dlls=$(grep "DLL Name:" <<<"$dump" | awk '{print $3}' | tr '\n' ' ')
check "no compiler runtime DLL (imports: $dlls)" '! grep -qiE "libgcc|libstdc|libwinpthread" <<<"$dlls"'
[ $fail -eq 0 ] && echo "zelupdm.dll: PE32 i386, 8 exports, 8 imports from the outside DLLs, no runtime DLL"
exit $fail
