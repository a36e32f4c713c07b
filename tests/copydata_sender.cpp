// copydata_sender.exe WINDOW SIZE CODE TIMEOUT_MS: one WM_COPYDATA of SIZE
// bytes with dwData CODE to WINDOW (hexadecimal), from a process other than
// the window's, as any program of the session may send it. Prints what the
// send returned; exit code 0 when it was answered, 1 when it was not, 2 on
// bad arguments.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(argv[1], nullptr, 16)));
    DWORD size = strtoul(argv[2], nullptr, 0);
    DWORD code = strtoul(argv[3], nullptr, 0);
    UINT timeoutMs = static_cast<UINT>(strtoul(argv[4], nullptr, 0));
    void *payload = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    if (!payload)
        return 2;
    COPYDATASTRUCT data = {code, size, payload};
    DWORD_PTR result = 0;
    LRESULT sent = SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK,
                                       timeoutMs, &result);
    printf("sent %ld result %lu error %lu\n", static_cast<long>(sent), static_cast<unsigned long>(result),
           sent ? 0ul : GetLastError());
    HeapFree(GetProcessHeap(), 0, payload);
    return sent ? 0 : 1;
}
