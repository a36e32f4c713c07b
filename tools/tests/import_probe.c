/* A DLL for the import check to reject: GetTickCount64 needs Vista while the
 * DLL declares XP, and InitOnceExecuteOnce is missing from the allowed list. */
#include <windows.h>

static BOOL CALLBACK Once(PINIT_ONCE once, PVOID parameter, PVOID *context) {
    (void)once, (void)parameter, (void)context;
    return TRUE;
}

__declspec(dllexport) ULONGLONG ProbeImports(void) {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&once, Once, NULL, NULL);
    return GetTickCount64();
}
