#include "lifecycle/lifecycle.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        AttachLibrary(instance);
    else if (reason == DLL_PROCESS_DETACH)
        DetachLibrary(reserved != nullptr); // non-null: the process is exiting
    return TRUE;
}
