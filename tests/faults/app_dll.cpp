// An application DLL that uses the library from its own DllMain, as some
// applications do: a start at its attach, under the loader lock, or a stop
// at its detach as the process exits (exitstop) or as it is freed
// (freestop). ZELAPP_MODE at load chooses which.
#include <windows.h>

#include <string.h>

#include "zelupdm.h"

namespace {

char mode[32];
int32_t attachStartResult = -1;

} // namespace

extern "C" __declspec(dllexport) int32_t AppAttachStartResult(void) { return attachStartResult; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        GetEnvironmentVariableA("ZELAPP_MODE", mode, sizeof mode);
        if (!strcmp(mode, "attachstart")) {
            ManagedSettings settings = {50, 5, "attach", 0, nullptr};
            attachStartResult = zelManagedStart(&settings);
        }
    } else if (reason == DLL_PROCESS_DETACH && reserved && !strcmp(mode, "exitstop")) {
        zelManagedStop();
    } else if (reason == DLL_PROCESS_DETACH && !reserved && !strcmp(mode, "freestop")) {
        zelManagedStop();
    }
    return TRUE;
}
