/* What the C runtime gives a program and clang-cl on Debian lacks, built
 * by toolchain-clang-cl.cmake into zelupdm-start.lib: the console entry
 * point, and the memory functions that the compiler may call by itself
 * (compiled with /Oi-, so that their loops never become calls to
 * themselves). No other part of a C library: no printf, no malloc, no
 * command line (main gets argc 0), no static constructors. Built twice:
 * with ZELUPDM_START_ENTRY the entry point alone, which needs main, so that
 * a DLL may take the rest. */
#include <stddef.h>

#ifdef ZELUPDM_START_ENTRY
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
int main(int argc, char **argv);

void mainCRTStartup(void) {
    static char *argv[1];
    ExitProcess((unsigned int)main(0, argv));
}
#else
/* Referenced by every object that uses floating point. */
int _fltused = 0x9875;

void *memset(void *to, int value, size_t size) {
    unsigned char *p = to;
    while (size--) *p++ = (unsigned char)value;
    return to;
}

void *memcpy(void *to, const void *from, size_t size) {
    unsigned char *p = to;
    const unsigned char *q = from;
    while (size--) *p++ = *q++;
    return to;
}

void *memmove(void *to, const void *from, size_t size) {
    unsigned char *p = to;
    const unsigned char *q = from;
    if (p < q) {
        while (size--) *p++ = *q++;
    } else {
        while (size--) p[size] = q[size];
    }
    return to;
}

int memcmp(const void *a, const void *b, size_t size) {
    const unsigned char *p = a, *q = b;
    for (; size; size--, p++, q++)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}
#endif
