// The live table: redrawn in place on a console, plain lines otherwise (a
// pipe or a file), so that a log of a run stays readable. Rows fit in 79
// columns.
#include "manager.h"

#include <string.h>

// Settles the drawing mode once, before the first DrawTable. The console query fails when standard
// output is a pipe or a file, so DrawTable then takes the plain path, as it does when the plain
// option skips the query.
void InitDisplay(Manager &m) {
    Display &d = m.display;
    d.out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    d.onConsole = !m.options.plain && GetConsoleScreenBufferInfo(d.out, &info);
    // info is filled only when the query succeeded, which onConsole implies. The frame starts at
    // the cursor, below what is already on screen.
    if (d.onConsole) d.origin = info.dwCursorPosition;
}

// "line 3120/8000 B/s (39%), learned" and the like.
static void FormatLine(const Manager &m, char *line, size_t size) {
    uint32_t capacity = CapacityOf(m);
    uint32_t use = LineUse(m);
    const Capacity &c = m.capacity;
    // The order matters: a given capacity wins, then zero means nothing is learned yet, and only
    // then do the two measured figures compete, a tie going to the line speed.
    const char *source = c.given ? "given" : !capacity ? "learning" : c.lineBytes >= c.peakUse ? "line speed" : "peak use";
    const char *state = !c.lineKnown ? "" : c.lineUp ? "" : ", line down";
    // The test also keeps the division from a zero capacity. The product is taken in 64 bits
    // because use * 100 passes 32 bits from about 43 MB/s; 3120 of 8000 gives 312000 / 8000 = 39.
    if (capacity)
        _snprintf(line, size, "line %lu/%lu B/s (%lu%%, %s%s)", (unsigned long)use, (unsigned long)capacity,
                  (unsigned long)((uint64_t)use * 100u / capacity), source, state);
    else
        _snprintf(line, size, "line %lu B/s (capacity %s%s)", (unsigned long)use, source, state);
    // _snprintf writes no terminator when the text fills the buffer.
    line[size - 1] = 0;
}

static int FormatHeader(char *line, size_t size) {
    return _snprintf(line, size, "%-8s %-14s %3s %3s %3s %10s %8s %8s %3s %-8s", "WINDOW", "NAME", "THR", "INT",
                     "OPS", "BYTES", "RATE B/s", "BUDGET", "CXL", "STATE");
}

static int FormatRow(const Manager &m, const Client &c, char *line, size_t size) {
    // The dash tells a rate not yet measured from a measured 0.
    char rate[16] = "-";
    if (c.haveRate) _snprintf(rate, sizeof rate, "%lu", (unsigned long)c.rate);
    return _snprintf(line, size, "%08lx %-14.14s %3ld %3ld %3lu %10lu %8s %8lu %3lu %-8s",
                     (unsigned long)(uintptr_t)c.window, c.name, (long)c.threshold, (long)c.sampleInterval,
                     (unsigned long)RunningOf(c), (unsigned long)c.total, rate, (unsigned long)BudgetOf(m, c),
                     (unsigned long)c.cancelsSent, StateName(c));
}

// Events went out as they happened (AddEvent); the table every 5 s when it
// has changed.
static void DrawPlain(Manager &m, DWORD now) {
    Display &d = m.display;
    // The unsigned difference survives the tick counter's wrap: from 0xFFFFFC18 to 4000 is 5000
    // ms. A change that comes too early stays flagged for a later call.
    if (!m.changed || now - d.lastPlainTable < 5000 || ActiveClients(m) == 0) return;
    char line[160];
    FormatLine(m, line, sizeof line);
    printf("manager | %s\n", line);
    FormatHeader(line, sizeof line);
    printf("manager | %s\n", line);
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED) continue;
        FormatRow(m, c, line, sizeof line);
        printf("manager | %s\n", line);
    }
    d.lastPlainTable = now;
    m.changed = false;
    fflush(stdout);
}

// Padding to width wipes what an earlier draw left in the row, and cutting keeps it to one line.
// The count in rows later lets DrawTable find the frame's top.
static void PutRow(Display &d, const char *text, int width, int *rows) {
    char line[256];
    int n = _snprintf(line, sizeof line, "%-*.*s", width, width, text);
    if (n < 0) n = sizeof line - 1;
    line[sizeof line - 1] = 0;
    DWORD written;
    WriteConsoleA(d.out, line, (DWORD)strlen(line), &written, nullptr);
    WriteConsoleA(d.out, "\n", 1, &written, nullptr);
    (*rows)++;
}

void DrawTable(Manager &m, DWORD now) {
    Display &d = m.display;
    if (!d.onConsole) {
        DrawPlain(m, now);
        return;
    }
    if (!m.changed) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(d.out, &info)) return;
    // One column short of the buffer, so that a full row doesn't wrap before its newline.
    int width = info.dwSize.X - 1;
    // 255 characters and the terminator just fill PutRow's buffer.
    if (width > 255) width = 255;
    SetConsoleCursorPosition(d.out, d.origin);
    int rows = 0;
    char line[256], use[96];
    FormatLine(m, use, sizeof use);
    _snprintf(line, sizeof line, "Velkari Dunmeric Manager  clients %lu  %s", (unsigned long)ActiveClients(m), use);
    line[sizeof line - 1] = 0;
    PutRow(d, line, width, &rows);
    FormatHeader(line, sizeof line);
    PutRow(d, line, width, &rows);
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED) continue;
        FormatRow(m, c, line, sizeof line);
        PutRow(d, line, width, &rows);
    }
    PutRow(d, "", width, &rows);
    // eventCount keeps growing while the slots are reused in turn. With 8 slots and 11 events,
    // first is 3, and slots 3 to 7, then 0 to 2, give oldest to newest.
    uint32_t first = m.eventCount > MAX_EVENTS ? m.eventCount - MAX_EVENTS : 0;
    for (uint32_t i = first; i < m.eventCount; i++) PutRow(d, m.events[i % MAX_EVENTS], width, &rows);
    // Once the buffer has scrolled, the table starts higher than where it began.
    if (GetConsoleScreenBufferInfo(d.out, &info)) {
        d.origin.X = 0;
        // Counted back from the cursor: 10 rows begun at row 295 of a 300-row buffer end at row
        // 299, so the next draw starts at 289.
        d.origin.Y = (SHORT)(info.dwCursorPosition.Y >= rows ? info.dwCursorPosition.Y - rows : 0);
    }
    m.changed = false;
}

// One line per client and one for the manager, key=value, for scripts.
void PrintSummary(Manager &m, FILE *to) {
    // Shows changes still pending; DrawTable returns at once if there are none.
    if (m.display.onConsole) DrawTable(m, GetTickCount());
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED) continue;
        fprintf(to, "MANAGER client=%s bytes=%lu ops=%lu cancelled=%lu state=%s\n", c.name, (unsigned long)c.total,
                (unsigned long)c.opsBegun, (unsigned long)c.cancelsSent, StateName(c));
    }
    fprintf(to, "MANAGER clients=%lu malformed=%lu unknown=%lu unmatched=%lu refused=%lu capacity=%lu unstarted=%lu\n",
            (unsigned long)m.clientsSeen, (unsigned long)m.malformed, (unsigned long)m.unknownCodes,
            (unsigned long)m.unmatched, (unsigned long)m.refused, (unsigned long)CapacityOf(m),
            (unsigned long)m.unstarted);
    fflush(to);
}
