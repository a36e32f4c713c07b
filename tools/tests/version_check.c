/* version_check VERSION COPYRIGHT FILE...: reads each file's version resource
 * back as Explorer and installers do and checks it against VERSION
 * (major.minor.patch) and COPYRIGHT: the fixed file and product versions, the
 * FileVersion, ProductVersion, OriginalFilename and LegalCopyright strings,
 * and a description. Prints what it read. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Returns 1 on failure and 0 on success, so the caller can add up results. The comparison ignores
   case, and a NULL want accepts anything but an empty string. The value found points into info,
   which must stay allocated during the call. */
static int CheckString(const void *info, const char *block, const char *key, const char *want) {
    char path[128];
    char *value = NULL;
    UINT size = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\%s\\%s", block, key);
    if (!VerQueryValueA(info, path, (void **)&value, &size) || !value) {
        printf("  FAIL %s: missing\n", key);
        return 1;
    }
    int ok = want ? _stricmp(value, want) == 0 : value[0] != 0;
    printf("  %s %s: \"%s\"\n", ok ? "ok  " : "FAIL", key, value);
    return !ok;
}

/* Returns the number of failed checks, 0 meaning the file passed. It returns early only where the
   later checks would have nothing to read. */
static int CheckFile(const char *file, const char *version, const char *copyright, unsigned major, unsigned minor,
                     unsigned patch) {
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(file, &ignored);
    printf("%s\n", file);
    if (!size) {
        printf("  FAIL no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    void *info = malloc(size);
    int failures = 0;
    if (!GetFileVersionInfoA(file, 0, size, info)) {
        printf("  FAIL GetFileVersionInfoA (error %lu)\n", GetLastError());
        free(info);
        return 1;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixedSize = 0;
    /* The root block holds the binary version record; its size and signature are checked before
       any version field is read. */
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &fixedSize) || fixedSize < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BD) {
        printf("  FAIL no fixed file info\n");
        failures++;
    } else {
        /* Each DWORD packs two 16-bit parts: 1.2.3 gives ms 0x00010002 and ls 0x00030000, so the
           fourth part must be 0. */
        DWORD ms = major << 16 | minor, ls = patch << 16;
        int ok = fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls && fixed->dwProductVersionMS == ms &&
                 fixed->dwProductVersionLS == ls;
        printf("  %s fixed file %lu.%lu.%lu.%lu, product %lu.%lu.%lu.%lu\n", ok ? "ok  " : "FAIL",
               fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
               fixed->dwFileVersionLS & 0xFFFF, fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
               fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF);
        failures += !ok;
    }
    struct { WORD language, codePage; } *translation = NULL;
    UINT translationSize = 0;
    if (!VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&translation, &translationSize) ||
        translationSize < sizeof *translation) {
        printf("  FAIL no translation\n");
        free(info);
        return failures + 1;
    }
    char block[16];
    /* The string table is named by language and code page as eight hex digits: 0x0409 and 0x04b0
       give "040904b0". Only the first translation is used. */
    snprintf(block, sizeof block, "%04x%04x", translation->language, translation->codePage);
    /* Keeps what follows the last slash of either kind, so "out/bin\app.exe" gives "app.exe"; a
       bare name stays whole. */
    const char *base = file;
    for (const char *p = file; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    failures += CheckString(info, block, "FileVersion", version);
    failures += CheckString(info, block, "ProductVersion", version);
    failures += CheckString(info, block, "OriginalFilename", base);
    failures += CheckString(info, block, "LegalCopyright", copyright);
    failures += CheckString(info, block, "FileDescription", NULL);
    free(info);
    return failures;
}

int main(int argc, char **argv) {
    unsigned major, minor, patch;
    /* Text after the third number is accepted: "1.2.3-beta" yields 1, 2 and 3, but the version
       strings must still match all of it. */
    if (argc < 4 || sscanf(argv[1], "%u.%u.%u", &major, &minor, &patch) != 3) {
        fprintf(stderr, "usage: version_check MAJOR.MINOR.PATCH COPYRIGHT FILE...\n");
        return 2;
    }
    int failures = 0;
    for (int i = 3; i < argc; i++) failures += CheckFile(argv[i], argv[1], argv[2], major, minor, patch);
    printf("version_check: %s\n", failures ? "FAIL" : "PASS");
    /* Exit status is 0 for pass, 1 for any number of failures and 2 for bad usage. */
    return failures ? 1 : 0;
}
