#!/usr/bin/env bash
# The oldest Windows that zelupdm.dll runs on, from what it imports.
#   check-imports.sh zelupdm.dll MAJOR.MINOR
#     Fails when the DLL imports a system function that is not in the list
#     below, or one that needs a newer Windows than MAJOR.MINOR, or when the
#     PE header's OS and subsystem versions are not MAJOR.MINOR.
#   check-imports.sh --list zelupdm.dll
#     Prints its exports and imports, one sorted line each, for comparing
#     two builds of the DLL (stripped against unstripped).
# The import libraries of the outside DLLs are ours (src/bindings/); their
# functions are checked by the dll_shape test (tests/dll_shape.cpp), not here.
set -u
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

# Every system function the DLL may import, with the Windows version that
# introduced it (5.0: 2000, 5.1: XP, 6.0: Vista, 6.1: 7). A new import
# goes here with its version from the function's documentation.
allowed() {
    cat <<'EOF'
kernel32.dll 5.0 AddVectoredExceptionHandler=5.1 CloseHandle CreateEventA CreateMutexA CreateProcessA
kernel32.dll 5.0 CreateSemaphoreA CreateThread DeleteCriticalSection DisableThreadLibraryCalls DuplicateHandle
kernel32.dll 5.0 EnterCriticalSection ExitThread FreeLibrary FreeLibraryAndExitThread GetCurrentProcess
kernel32.dll 5.0 GetCurrentProcessId GetCurrentThread GetCurrentThreadId GetExitCodeThread GetLastError
kernel32.dll 5.0 GetModuleFileNameA GetModuleFileNameW GetModuleHandleA GetModuleHandleExA=5.1
kernel32.dll 5.0 GetModuleHandleExW=5.1 GetModuleHandleW GetProcAddress GetProcessHeap GetStartupInfoA
kernel32.dll 5.0 GetStdHandle GetSystemDirectoryA GetSystemInfo GetSystemTimeAsFileTime GetThreadId=6.0
kernel32.dll 5.0 GetTickCount GetTickCount64=6.0 GetVersionExA HeapAlloc HeapFree HeapReAlloc
kernel32.dll 5.0 InitializeCriticalSection InitializeCriticalSectionAndSpinCount InitializeCriticalSectionEx=6.0
kernel32.dll 5.0 InterlockedCompareExchange InterlockedDecrement InterlockedExchange InterlockedIncrement
kernel32.dll 5.0 IsDBCSLeadByteEx IsDebuggerPresent LeaveCriticalSection LoadLibraryA LoadLibraryW
kernel32.dll 5.0 MultiByteToWideChar OpenThread OutputDebugStringA QueryPerformanceCounter
kernel32.dll 5.0 QueryPerformanceFrequency QueueUserAPC RaiseException ReleaseMutex ReleaseSemaphore
kernel32.dll 5.0 RemoveVectoredExceptionHandler=5.1 ResetEvent SetEvent SetLastError SetThreadPriority
kernel32.dll 5.0 SetUnhandledExceptionFilter SignalObjectAndWait Sleep SleepEx SwitchToThread
kernel32.dll 5.0 TerminateThread TlsAlloc TlsFree TlsGetValue TlsSetValue TryEnterCriticalSection
kernel32.dll 5.0 UnhandledExceptionFilter VirtualProtect VirtualQuery WaitForMultipleObjects
kernel32.dll 5.0 WaitForMultipleObjectsEx WaitForSingleObject WaitForSingleObjectEx WideCharToMultiByte
kernel32.dll 5.0 WriteFile
user32.dll 5.0 CreateWindowExA DefWindowProcA DestroyWindow DispatchMessageA FindWindowA GetClassInfoA
user32.dll 5.0 GetMessageA GetWindowThreadProcessId InSendMessage IsWindow KillTimer LoadCursorA LoadIconA
user32.dll 5.0 MsgWaitForMultipleObjects MsgWaitForMultipleObjectsEx PeekMessageA PostMessageA
user32.dll 5.0 PostQuitMessage PostThreadMessageA RegisterClassA ReplyMessage SendMessageA
user32.dll 5.0 SendMessageTimeoutA SendNotifyMessageA SetTimer ShowWindow TranslateMessage
user32.dll 5.0 UnregisterClassA wsprintfA
gdi32.dll 5.0 GetStockObject
msvcrt.dll 5.0 ___lc_codepage_func ___mb_cur_max_func __dllonexit __iob_func __mb_cur_max _amsg_exit
msvcrt.dll 5.0 _beginthreadex _cexit _endthreadex _errno _exit _fileno _initterm _iob _isatty _lock
msvcrt.dll 5.0 _onexit _setmode _strdup _unlock _vscprintf _vsnprintf abort atoi calloc exit fflush
msvcrt.dll 5.0 fprintf fputc fputs free fwrite getenv localeconv malloc mbstowcs memcmp memcpy memmove
msvcrt.dll 5.0 memset printf puts realloc setlocale signal sprintf strchr strcmp strerror strlen strncmp
msvcrt.dll 5.0 strncpy strtol strtoul vfprintf wcscmp wcslen wcstombs
EOF
}

dump_of() { "$objdump" -p "$1"; }
# "dll function" per import, DLL names in lower case. The name is the last
# column of an entry in both layouts of objdump: "vma hint name" (binutils
# 2.40) and "vma ordinal hint name" (2.44).
imports_of() {
    awk '/^\tDLL Name:/ {dll = tolower($3); next}
         /^$/ {dll = ""}
         dll && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $NF != "<none>" {print dll, $NF}' <<<"$1" | sort -u
}
# "[Ordinal/Name Pointer] Table", then "[   0] name" (2.40) or
# "[   0] +base[   1]  0000 name" (2.44).
exports_of() { sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$1" | awk '/^\t\[ *[0-9]+\]/ {print $NF}' | sort; }

if [ "${1:-}" = "--list" ]; then
    dll=${2:?usage: check-imports.sh --list zelupdm.dll}
    dump=$(dump_of "$dll") || exit 1
    exports_of "$dump" | sed 's/^/export /'
    imports_of "$dump" | sed 's/^/import /'
    exit 0
fi

dll=${1:?usage: check-imports.sh zelupdm.dll MAJOR.MINOR}
want=${2:?usage: check-imports.sh zelupdm.dll MAJOR.MINOR}
dump=$(dump_of "$dll") || exit 1
# "dll function version" for every allowed function.
table=$(allowed | awk '{for (i = 3; i <= NF; i++) {n = split($i, p, "="); print $1, p[1], (n > 1 ? p[2] : $2)}}')
newer() { awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, "."); split(b, y, "."); exit !(x[1] > y[1] || (x[1] == y[1] && x[2] > y[2]))}'; }

fail=0 needed=5.0 newest=""
while read -r lib fn; do
    case "$lib" in zelupd.dll|kovrate.dll) continue ;; esac
    version=$(awk -v l="$lib" -v f="$fn" '$1 == l && $2 == f {print $3; exit}' <<<"$table")
    if [ -z "$version" ]; then
        echo "FAIL: $lib!$fn is not in the list of allowed imports (scripts/check-imports.sh): add it with the Windows version that introduced it"
        fail=1
        continue
    fi
    if newer "$version" "$needed"; then needed=$version newest="$lib!$fn"; fi
    if newer "$version" "$want"; then
        echo "FAIL: $lib!$fn needs Windows $version, newer than the $want that the DLL declares"
        fail=1
    fi
done < <(imports_of "$dump")

for field in MajorOSystemVersion MinorOSystemVersion MajorSubsystemVersion MinorSubsystemVersion; do
    eval "$field=$(awk -v f="$field" '$1 == f {print $2}' <<<"$dump")"
done
os="$MajorOSystemVersion.$MinorOSystemVersion" subsystem="$MajorSubsystemVersion.$MinorSubsystemVersion"
[ "$os" = "$want" ] || { echo "FAIL: PE header OS version $os, want $want"; fail=1; }
[ "$subsystem" = "$want" ] || { echo "FAIL: PE header subsystem version $subsystem, want $want"; fail=1; }
[ $fail -eq 0 ] && echo "$(basename "$dll"): runs on Windows $want and later (newest import: ${newest:-none}, $needed); PE header $os/$subsystem"
exit $fail
