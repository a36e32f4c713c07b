// The command line: the options, their bounds and the --help text. Every
// option is taken once; anything else ends the manager with 1 before it
// does anything.
#include "manager.h"

#include <stdlib.h>
#include <string.h>

#ifndef ZELUPDM_VERSION
// PrintVersion hands this to %s, so a definition from the build has to be a quoted string too.
#define ZELUPDM_VERSION "unknown"
#endif

namespace {

// The bounds and defaults in this text are typed by hand and have to follow the tables below and
// the constants in manager.h: 64000 is MAX_CLIENTS * 1000, 1048576 is DEFAULT_LOG_LIMIT.
const char usage[] = "usage: kovMngr.EXE [OPTION]...\n"
                     "The bandwidth manager of zelupdm.dll. Each client may use its threshold's\n"
                     "share (1-100%) of the line's capacity; a client above its budget at N\n"
                     "samples in a row while downloading is told to cut its newest download.\n"
                     "  --capacity B/s        the line's capacity in bytes per second\n"
                     "                        (1-4294967295). Without it the capacity is learned:\n"
                     "                        the larger of kovRate.dll's speed (bit/s / 8) and\n"
                     "                        the clients' summed rates, each held two samples,\n"
                     "                        up to 4 times that speed. While a manager runs,\n"
                     "                        kovMngr.EXE --capacity N hands N to it and ends\n"
                     "                        with 0; with any other option too, with 2.\n"
                     "  --idle-exit SECONDS   end this long after the last client left\n"
                     "                        (0-1000000, 0: never). Default 30 when started\n"
                     "                        without arguments, as the library starts it; else 0.\n"
                     "  --exit-after SECONDS  end after this many seconds (1-1000000).\n"
                     "  --expect CLIENTS      end once this many clients came and all left\n"
                     "                        (1-64000).\n"
                     "  --over-samples N      samples in a row over budget before a cut\n"
                     "                        (1-100, default 2).\n"
                     "  --tolerance PERCENT   a rate within this share over the budget is not\n"
                     "                        over it (0-100, default 5).\n"
                     "  --log FILE|-          protocol log with clock times; - for standard\n"
                     "                        error. Started without arguments: %TEMP%\\kovMngr.log\n"
                     "                        (kovMngr-PID.log beside it when that is held).\n"
                     "  --log-limit BYTES     rotate the log to FILE.1 past this size\n"
                     "                        (0-4294967295, default 1048576, 0: no bound).\n"
                     "  --csv FILE            one row per client per sample, one per event, and\n"
                     "                        one for each step of the line.\n"
                     "  --timeline FILE       an SVG picture of the run, rewritten every 10 s.\n"
                     "  --json FILE|-         one JSON object a line per sample, mark and event;\n"
                     "                        - for standard output (implies --quiet; the\n"
                     "                        summary goes to standard error).\n"
                     "  --metrics FILE        the figures in Prometheus' text format, written at\n"
                     "                        the start and replaced each second (a textfile\n"
                     "                        collector reads it).\n"
                     "  --clients-per-process N  rows one process may hold (1-64, default 1:\n"
                     "                        the library has one client window a process).\n"
                     "  --plain               plain lines even on a console.\n"
                     "  --quiet               no table and no event lines; the summary still.\n"
                     "  --version             the version, and end.\n"
                     "  --help                this text, and end.\n"
                     "Each option is given at most once. A file that can not be written at the\n"
                     "start ends the manager at once.\n"
                     "A client that takes over 300 ms to answer a request is shown slow and\n"
                     "skipped for 10 s; one that answers after 100 ms is shown slow. A report\n"
                     "of a rate above 1 Gbit/s is malformed. Only one manager runs at a time.\n"
                     "Exit codes: 0 done (or capacity handed on), 1 bad command line or a file\n"
                     "that could not be written, 2 another manager already runs.\n"
                     "See docs/manager.md.\n";

// Both bounds are inclusive. The member pointer lets TakeNumber fill whichever field the row
// names, so a new numeric option needs only a row here and its line in the usage text.
struct NumberOption {
    const char *name;
    uint32_t least;
    uint32_t most;
    uint32_t Options::*field;
};

// --capacity has to stay the first row: ReadArguments compares with numberOptions[0].name to tell
// whether it was given alone.
const NumberOption numberOptions[] = {
    {"--capacity", 1, 0xFFFFFFFFu, &Options::capacity},
    {"--idle-exit", 0, MAX_EXIT_AFTER_SECONDS, &Options::idleExitSeconds},
    {"--exit-after", 1, MAX_EXIT_AFTER_SECONDS, &Options::exitAfterSeconds},
    {"--expect", 1, MAX_EXPECT_CLIENTS, &Options::expectClients},
    {"--over-samples", 1, 100, &Options::overSamples},
    {"--tolerance", 0, 100, &Options::tolerancePercent},
    {"--log-limit", 0, 0xFFFFFFFFu, &Options::logLimit},
    {"--clients-per-process", 1, MAX_CLIENTS, &Options::clientsPerProcess},
};

// The field receives the argument's pointer, not a copy, so the argument strings have to outlive
// the Options.
struct PathOption {
    const char *name;
    const char *Options::*field;
};

const PathOption pathOptions[] = {
    {"--log", &Options::logPath},   {"--csv", &Options::csvPath},         {"--timeline", &Options::timelinePath},
    {"--json", &Options::jsonPath}, {"--metrics", &Options::metricsPath},
};

// A flag takes no value; naming it sets the field to true, and there is no form that sets it back.
struct FlagOption {
    const char *name;
    bool Options::*field;
};

const FlagOption flagOptions[] = {
    {"--plain", &Options::plain},
    {"--quiet", &Options::quiet},
};

// Sizes the list of names already given in ReadArguments. As a repeated name is turned down before
// it is stored, that list can't outgrow the three tables together.
constexpr uint32_t OPTION_COUNT = sizeof numberOptions / sizeof numberOptions[0] +
                                  sizeof pathOptions / sizeof pathOptions[0] +
                                  sizeof flagOptions / sizeof flagOptions[0];

// A whole decimal number in [least, most]: no sign, no spaces, no overflow.
bool ParseNumber(const char *text, uint32_t least, uint32_t most, uint32_t *out)
{
    // Without this test an empty argument would skip the loop and count as 0, which options with a
    // lower bound of 0 would accept.
    if (!*text)
        return false;
    // 64 bits keep the next step from wrapping: v is at most 4294967295 before it, so v * 10 + 9
    // still fits. "4294967296" reaches 429496729 after nine digits, then 4294967296, which is
    // above any bound in the table and is turned down.
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > most)
            return false;
    }
    // The lower bound can be tested only after the last digit: "01" starts out as 0 and still
    // passes a least of 1.
    if (v < least)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// ParseNumber writes through its pointer only on success, so a value that is turned down leaves
// the field as it was. The null value is tested first, since ParseNumber reads its text at once.
bool TakeNumber(const NumberOption &n, const char *value, Options *o)
{
    if (!value) {
        fprintf(stderr, "kovMngr: %s needs a value: a whole number from %u to %u\n", n.name, n.least, n.most);
        return false;
    }
    // The inner parentheses are needed: & binds tighter than ->*, so without them the address
    // taken would be that of o itself.
    if (!ParseNumber(value, n.least, n.most, &(o->*n.field))) {
        fprintf(stderr, "kovMngr: %s needs a whole number from %u to %u, not \"%s\"\n", n.name, n.least, n.most, value);
        return false;
    }
    return true;
}

// Anything but a missing or empty value is taken as it stands, "-" included; whether the file can
// be opened is not tested here.
bool TakePath(const PathOption &p, const char *value, Options *o)
{
    if (!value || !*value) {
        fprintf(stderr, "kovMngr: %s needs a file name\n", p.name);
        return false;
    }
    o->*p.field = value;
    return true;
}

// One option at argv[*i], its value, if it takes one, after it (*i moves
// past the value). False once it has said what is wrong. *name is the
// option's own name, for the check that each comes once.
bool TakeOption(int argc, char **argv, int *i, Options *o, const char **name)
{
    const char *a = argv[*i];
    // Null when the option is the last argument. A flag ignores it; TakeNumber and TakePath turn
    // it into their own message.
    const char *value = *i + 1 < argc ? argv[*i + 1] : nullptr;
    *name = nullptr;
    // Names have to match whole: neither an abbreviation nor a form like --log=FILE is recognised.
    // The name handed back is the table's pointer, not the argument's, which lets the caller
    // compare names by address.
    for (const FlagOption &f : flagOptions) {
        if (!strcmp(a, f.name)) {
            *name = f.name;
            o->*f.field = true;
            return true;
        }
    }
    for (const NumberOption &n : numberOptions) {
        if (!strcmp(a, n.name)) {
            *name = n.name;
            // Steps onto the value, so that the caller's own i++ goes on to the next option. With
            // the value missing *i becomes argc, but TakeNumber then fails and the loop ends.
            ++*i;
            return TakeNumber(n, value, o);
        }
    }
    for (const PathOption &p : pathOptions) {
        if (!strcmp(a, p.name)) {
            *name = p.name;
            ++*i;
            return TakePath(p, value, o);
        }
    }
    fprintf(stderr, "kovMngr: unknown option \"%s\"\n", a);
    return false;
}

// The arguments as UTF-8, from the wide command line: the ANSI one turns
// letters outside its code page into '?'.
char **Utf8Arguments(int *argc, char **argv)
{
    // The function is looked up at run time, so the type has to repeat its real signature, WINAPI
    // included; on 32-bit x86 a wrong calling convention would upset the stack.
    typedef LPWSTR *(WINAPI * SplitFn)(LPCWSTR, int *);
    HMODULE shell = LoadLibraryA("shell32.dll");
    SplitFn split =
        shell ? reinterpret_cast<SplitFn>(reinterpret_cast<void *>(GetProcAddress(shell, "CommandLineToArgvW")))
              : nullptr;
    int n = 0;
    LPWSTR *wide = split ? split(GetCommandLineW(), &n) : nullptr;
    // Different counts mean that the two parsers split the line differently, so the C runtime's
    // own arguments are kept. *argc itself is never changed.
    if (!wide || n != *argc)
        return argv;
    // The extra zeroed entry ends the list with a null pointer, as in argv. The strings stay
    // allocated, because the path options point into them for as long as the Options are used.
    char **out = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof *out));
    for (int i = 0; out && i < n; i++) {
        // With a length of -1 the terminator is counted too, so the size returned is the whole
        // buffer needed. The room of at least 1 leaves space for the empty string used when the
        // conversion fails.
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        size_t room = size > 0 ? static_cast<size_t>(size) : 1;
        out[i] = static_cast<char *>(malloc(room));
        if (!out[i])
            return argv;
        // An argument that can't be converted becomes empty, which is then refused as an option, a
        // number or a file name instead of being read half converted.
        if (!WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, out[i], static_cast<int>(room), nullptr, nullptr))
            out[i][0] = 0;
    }
    // The pointers and strings come from CommandLineToArgvW as one block, so a single LocalFree
    // releases them all.
    LocalFree(wide);
    return out ? out : argv;
}

// Reads from left to right and stops at the first argument that settles the outcome: help after a
// bad option is never reached, while help after good ones wins. Fields set by then keep their
// values.
CommandLine ReadArguments(int argc, char **argv, Options *o)
{
    o->launched = argc <= 1;
    if (o->launched)
        o->idleExitSeconds = LAUNCHED_IDLE_EXIT_SECONDS;
    // Starts true when there are arguments, and the first option other than --capacity clears it
    // for good.
    bool onlyCapacity = argc > 1;
    const char *given[OPTION_COUNT];
    uint32_t givenCount = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Values are not seen here, because TakeOption has already moved i past them: in "--log
        // --help" the second word is the log's file name.
        if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcmp(a, "/?"))
            return COMMAND_HELP;
        if (!strcmp(a, "--version"))
            return COMMAND_VERSION;
        const char *name;
        if (!TakeOption(argc, argv, &i, o, &name))
            return COMMAND_BAD;
        // The later of two would silently win over the earlier one.
        for (uint32_t k = 0; k < givenCount; k++) {
            // Comparing addresses is enough, as both names come from the option tables, where each
            // option has one row.
            if (given[k] == name) {
                fprintf(stderr, "kovMngr: %s is given twice; each option is taken once\n", name);
                return COMMAND_BAD;
            }
        }
        given[givenCount++] = name;
        if (name != numberOptions[0].name)
            onlyCapacity = false;
    }
    // "--capacity 5000" alone gives true; with --quiet added, before or after it, the result is
    // false.
    o->capacityAlone = onlyCapacity && o->capacity;
    return COMMAND_RUN;
}

} // namespace

CommandLine ReadCommandLine(int argc, char **argv, Options *o)
{
    // Has to come before the parsing, since the path options keep pointers into whichever list is
    // read.
    argv = Utf8Arguments(&argc, argv);
    CommandLine asked = ReadArguments(argc, argv, o);
    // Follows the message that named the fault, so the general hint comes last; both go to
    // standard error.
    if (asked == COMMAND_BAD)
        fputs("run kovMngr.EXE --help for the options\n", stderr);
    return asked;
}

// fputs and not printf: the text holds percent signs, as in "(1-100%)", which printf would read as
// formats.
void PrintUsage() { fputs(usage, stdout); }

void PrintVersion() { printf("kovMngr.EXE %s, the reference bandwidth manager of zelupdm.dll\n", ZELUPDM_VERSION); }
