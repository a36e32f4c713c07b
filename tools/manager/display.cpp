// The live table: redrawn in place on a console, plain lines otherwise (a
// pipe or a file), so that a log of a run stays readable.
#include "manager.h"

#include <string.h>

static HANDLE out;
static bool onConsole;
static COORD origin;
static uint32_t eventsPrinted;
static DWORD lastPlainTable;

void InitDisplay(Manager &m) {
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    onConsole = !m.options.plain && GetConsoleScreenBufferInfo(out, &info);
    if (onConsole) origin = info.dwCursorPosition;
}

static int FormatHeader(char *line, size_t size) {
    return _snprintf(line, size, "%-10s %-16s %4s %4s %4s %10s %9s %9s %7s  %s", "WINDOW", "NAME", "THR", "INT",
                     "OPS", "BYTES", "RATE B/s", "BUDGET", "CANCELS", "STATE");
}

static int FormatRow(const Manager &m, const Client &c, char *line, size_t size) {
    char rate[16] = "-";
    if (c.haveRate) _snprintf(rate, sizeof rate, "%lu", (unsigned long)c.rate);
    return _snprintf(line, size, "0x%08lx %-16.16s %4ld %4ld %4lu %10lu %9s %9lu %7lu  %s",
                     (unsigned long)(uintptr_t)c.window, c.name, (long)c.threshold, (long)c.sampleInterval,
                     (unsigned long)c.runningCount, (unsigned long)c.total, rate, (unsigned long)BudgetOf(m, c),
                     (unsigned long)c.cancelsSent, StateName(c.state));
}

static void DrawPlain(Manager &m, DWORD now) {
    for (; eventsPrinted < m.eventCount; eventsPrinted++) {
        if (m.eventCount - eventsPrinted > MAX_EVENTS) continue; // overwritten before we printed it
        printf("manager: %s\n", m.events[eventsPrinted % MAX_EVENTS]);
    }
    if (m.changed && now - lastPlainTable >= 5000 && ActiveClients(m) > 0) {
        char line[160];
        FormatHeader(line, sizeof line);
        printf("manager | %s\n", line);
        for (const Client &c : m.clients) {
            if (!c.used || c.state == CLIENT_NAMED) continue;
            FormatRow(m, c, line, sizeof line);
            printf("manager | %s\n", line);
        }
        lastPlainTable = now;
        m.changed = false;
    }
    fflush(stdout);
}

static void PutRow(const char *text, int width, int *rows) {
    char line[256];
    int n = _snprintf(line, sizeof line, "%-*.*s", width, width, text);
    if (n < 0) n = sizeof line - 1;
    line[sizeof line - 1] = 0;
    DWORD written;
    WriteConsoleA(out, line, (DWORD)strlen(line), &written, nullptr);
    WriteConsoleA(out, "\n", 1, &written, nullptr);
    (*rows)++;
}

void DrawTable(Manager &m, DWORD now) {
    if (!onConsole) {
        DrawPlain(m, now);
        return;
    }
    if (!m.changed) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    int width = info.dwSize.X - 1;
    if (width > 255) width = 255;
    SetConsoleCursorPosition(out, origin);
    int rows = 0;
    char line[256];
    DWORD up = (now - m.startTick) / 1000;
    _snprintf(line, sizeof line, "Velkari Dunmeric Manager  up %lus  line %lu B/s  clients %lu", (unsigned long)up,
              (unsigned long)m.options.capacity, (unsigned long)ActiveClients(m));
    PutRow(line, width, &rows);
    FormatHeader(line, sizeof line);
    PutRow(line, width, &rows);
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED) continue;
        FormatRow(m, c, line, sizeof line);
        PutRow(line, width, &rows);
    }
    PutRow("", width, &rows);
    uint32_t first = m.eventCount > MAX_EVENTS ? m.eventCount - MAX_EVENTS : 0;
    for (uint32_t i = first; i < m.eventCount; i++) PutRow(m.events[i % MAX_EVENTS], width, &rows);
    // Once the buffer has scrolled, the table starts higher than where it began.
    if (GetConsoleScreenBufferInfo(out, &info)) {
        origin.X = 0;
        origin.Y = (SHORT)(info.dwCursorPosition.Y >= rows ? info.dwCursorPosition.Y - rows : 0);
    }
    m.changed = false;
}

// One line per client and one for the manager, key=value, for scripts.
void PrintSummary(Manager &m, FILE *to) {
    if (onConsole) DrawTable(m, GetTickCount());
    else DrawPlain(m, GetTickCount()); // the events not printed yet
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED) continue;
        fprintf(to, "MANAGER client=%s bytes=%lu ops=%lu cancelled=%lu state=%s\n", c.name, (unsigned long)c.total,
                (unsigned long)c.opsBegun, (unsigned long)c.cancelsSent, StateName(c.state));
    }
    fprintf(to, "MANAGER clients=%lu malformed=%lu unknown=%lu unmatched=%lu\n", (unsigned long)m.clientsSeen,
            (unsigned long)m.malformed, (unsigned long)m.unknownCodes, (unsigned long)m.unmatched);
    fflush(to);
}
