/* A managed download, built by the MSVC convention: Visual C++, or clang-cl
 * and lld-link. It uses kernel32 alone, no C library, so that the same
 * source builds with the SDK's clang-cl toolchain, which has none. */
#include <stdint.h>
#include <zelupdm.h>

/* From windows.h, which a build without the Windows SDK does not have. */
typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, uint32_t size, uint32_t *written,
                                              void *overlapped);
#define STD_OUTPUT_HANDLE ((uint32_t)-11)

static void Write(const char *text) {
    uint32_t size = 0, written;
    while (text[size]) size++;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, size, &written, 0);
}

static void WriteNumber(int32_t value) {
    char digits[12];
    int at = sizeof digits - 1;
    uint32_t rest = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    digits[at] = 0;
    do {
        digits[--at] = (char)('0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (value < 0) digits[--at] = '-';
    Write(digits + at);
}

/* On the library's poll thread. */
static int32_t ZELUPDM_CALL OnLineChange(int32_t code, int32_t speed, uint32_t context) {
    (void)context;
    if (code == NOTIFY_LINE_CHANGE) {
        Write(speed ? "line up (" : "line down (");
        WriteNumber(speed);
        Write(")\n");
    }
    return 0;
}

int main(void) {
    ManagedSettings settings;
    int32_t result;
    settings.threshold = 30;
    settings.sampleInterval = 3;
    settings.name = "example_msvc";
    settings.context = 0;
    settings.callback = OnLineChange;
    if (zelManagedStart(&settings) != 0) {
        Write("no manager: managed mode is down\n");
        return 1;
    }
    /* The handle and the two values belong to the update library; the
     * simulated one reads them as a byte count and a rate. */
    result = zelManagedUpdate(1, 4000, 4000);
    Write("zelManagedUpdate: ");
    WriteNumber(result);
    Write(result == MANAGED_ERR_CANCELLED ? " (cancelled by the manager)\n" : "\n");
    zelManagedStop();
    return result == 0 || result == MANAGED_ERR_CANCELLED ? 0 : 2;
}
