// An application DLL that ends managed mode from its own DllMain, under the
// loader lock, as some applications clean up.
#include <windows.h>

#include "zelupdm.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved)
        zelManagedStop();
    return TRUE;
}
