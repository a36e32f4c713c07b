// Checks the shipped DLL's shape from its own PE tables, not from a disassembler's
// text (whose layout changes between binutils releases): PE32 for i386, a DLL,
// exactly the eight undecorated exports, all by name, exactly the eight imports
// from the two outside DLLs, each by name and bound at load time, and no
// compiler runtime DLL among its imports.
//   dll_shape <file.dll>     exit status 0 when the shape holds; one FAIL line per fault
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Image {
    std::vector<uint8_t> bytes;
    uint32_t sections = 0;   // file offset of the first section header
    uint32_t sectionCount = 0;
    uint32_t directories = 0; // file offset of the data directories
    uint32_t directoryCount = 0;
};

// Every read is bounded: a truncated or bogus file reads as zeros.
uint32_t Read(const Image &image, uint32_t at, uint32_t size)
{
    uint32_t value = 0;
    if (at <= image.bytes.size() && size <= image.bytes.size() - at)
        memcpy(&value, &image.bytes[at], size);
    return value;
}

// The file offset of a relative virtual address, or 0 when no section holds it.
uint32_t OffsetOf(const Image &image, uint32_t rva)
{
    for (uint32_t i = 0; i < image.sectionCount; i++) {
        uint32_t header = image.sections + 40 * i;
        uint32_t address = Read(image, header + 12, 4);
        uint32_t span = std::max(Read(image, header + 8, 4), Read(image, header + 16, 4));
        if (rva >= address && rva - address < span)
            return Read(image, header + 20, 4) + (rva - address);
    }
    return 0;
}

std::string StringAt(const Image &image, uint32_t rva)
{
    uint32_t at = OffsetOf(image, rva);
    std::string text;
    while (at && at < image.bytes.size() && image.bytes[at] && text.size() < 512)
        text += static_cast<char>(image.bytes[at++]);
    return text;
}

uint32_t Directory(const Image &image, uint32_t index, uint32_t part)
{
    return index < image.directoryCount ? Read(image, image.directories + 8 * index + 4 * part, 4) : 0;
}

std::string Joined(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += name + " ";
    return text;
}

std::vector<std::string> Exports(const Image &image, uint32_t *unnamed)
{
    std::vector<std::string> names;
    uint32_t table = OffsetOf(image, Directory(image, 0, 0));
    *unnamed = 0;
    if (!table)
        return names;
    uint32_t functions = Read(image, table + 20, 4);
    uint32_t count = Read(image, table + 24, 4);
    uint32_t pointers = OffsetOf(image, Read(image, table + 32, 4));
    for (uint32_t i = 0; i < count && i < 4096; i++)
        names.push_back(StringAt(image, Read(image, pointers + 4 * i, 4)));
    *unnamed = functions > count ? functions - count : 0;
    return names;
}

struct ImportedDll {
    std::string name;
    std::vector<std::string> entries; // by name, or "#ordinal"
};

std::vector<ImportedDll> Imports(const Image &image)
{
    std::vector<ImportedDll> dlls;
    uint32_t descriptor = OffsetOf(image, Directory(image, 1, 0));
    for (; descriptor && Read(image, descriptor + 12, 4) && dlls.size() < 256; descriptor += 20) {
        ImportedDll dll;
        dll.name = StringAt(image, Read(image, descriptor + 12, 4));
        uint32_t lookup = Read(image, descriptor, 4);
        uint32_t thunk = OffsetOf(image, lookup ? lookup : Read(image, descriptor + 16, 4));
        for (uint32_t entry; thunk && (entry = Read(image, thunk, 4)) && dll.entries.size() < 4096; thunk += 4)
            dll.entries.push_back(entry & 0x80000000u ? "#" + std::to_string(entry & 0xFFFF)
                                                      : StringAt(image, entry + 2));
        dlls.push_back(dll);
    }
    return dlls;
}

std::string ImportsFrom(const std::vector<ImportedDll> &dlls, const char *dll)
{
    std::vector<std::string> entries;
    for (const ImportedDll &imported : dlls)
        if (!_stricmp(imported.name.c_str(), dll))
            entries.insert(entries.end(), imported.entries.begin(), imported.entries.end());
    return Joined(entries);
}

bool Load(const char *path, Image *image)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        image->bytes.insert(image->bytes.end(), chunk, chunk + got);
    fclose(file);
    return true;
}

int failures = 0;

void Check(bool holds, const std::string &what)
{
    if (!holds) {
        printf("FAIL: %s\n", what.c_str());
        failures++;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Image image;
    if (argc != 2 || !Load(argv[1], &image)) {
        printf("FAIL: cannot read %s\n", argc == 2 ? argv[1] : "(usage: dll_shape <file.dll>)");
        return 1;
    }
    uint32_t pe = Read(image, 0x3C, 4);
    bool headers = Read(image, 0, 2) == 0x5A4D && Read(image, pe, 4) == 0x4550;
    uint32_t optional = pe + 24;
    Check(headers && Read(image, pe + 4, 2) == 0x14C && Read(image, optional, 2) == 0x10B, "PE32 for i386");
    Check((Read(image, pe + 22, 2) & 0x2000) != 0, "a DLL");
    if (failures)
        return 1;
    image.sectionCount = Read(image, pe + 6, 2);
    image.sections = optional + Read(image, pe + 20, 2);
    image.directoryCount = Read(image, optional + 92, 4);
    image.directories = optional + 96;

    uint32_t unnamed;
    std::string exports = Joined(Exports(image, &unnamed));
    Check(exports == "zelManagedGetModemSpeed zelManagedIsUpdateAvailable zelManagedPreparePublished "
                     "zelManagedSetSampleInterval zelManagedSetUpdateThreshold zelManagedStart zelManagedStop "
                     "zelManagedUpdate ",
          "exports are exactly the eight entry points (got: " + exports + ")");
    Check(unnamed == 0, "every export has a name (" + std::to_string(unnamed) + " by ordinal only)");

    std::vector<ImportedDll> dlls = Imports(image);
    std::string got = ImportsFrom(dlls, "zelupd.dll");
    Check(got == "zelCancelUpdate zelGetBytesReceived zelIsUpdateAvailable zelPrepareEx zelUpdate ",
          "imports from zelupd.dll (got: " + got + ")");
    got = ImportsFrom(dlls, "kovRate.dll");
    Check(got == "kovGetCurrentConnectSpeed kovStartBandwidthManager kovStopBandwidthManager ",
          "imports from kovRate.dll (got: " + got + ")");
    std::string names;
    for (const ImportedDll &dll : dlls) {
        names += dll.name + " ";
        std::string lower = dll.name;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Check(lower.find("libgcc") == std::string::npos && lower.find("libstdc") == std::string::npos &&
                  lower.find("libwinpthread") == std::string::npos,
              "no compiler runtime DLL (imports " + dll.name + ")");
    }
    Check(Directory(image, 13, 1) == 0, "no delay-loaded imports: everything is bound at load time");

    if (failures)
        return 1;
    printf("%s: PE32 i386, 8 exports, 8 imports from the outside DLLs, no runtime DLL; imports from %s\n", argv[1],
           names.c_str());
    return 0;
}
