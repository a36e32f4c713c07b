// The live table: redrawn in place on a console, plain lines otherwise (a
// pipe or a file), so that a log of a run stays readable. Human units,
// sorted by rate, 80 columns at the default and wider columns on a wider
// console.
#include "manager.h"

#include <stdlib.h>
#include <string.h>

// A name in width columns: a long one keeps its head and its tail (where
// "app-1" and "app-2" differ) around "...".
void FitName(const char *name, int width, char *out)
{
    int n = static_cast<int>(strlen(name));
    if (n <= width) {
        strcpy(out, name);
        return;
    }
    int tail = (width - 3) / 2, head = width - 3 - tail;
    memcpy(out, name, head);
    memcpy(out + head, "...", 3);
    memcpy(out + head + 3, name + n - tail, tail + 1);
}

// An event line cut to the width at a word's end, with "..." for the rest.
void FitEvent(const char *text, int width, char *out, size_t size)
{
    _snprintf(out, size, "%s", text);
    out[size - 1] = 0;
    if (static_cast<int>(strlen(out)) <= width || width < 8)
        return;
    int cut = width - 3;
    while (cut > width / 2 && out[cut] != ' ')
        cut--;
    if (out[cut] != ' ')
        cut = width - 3;
    strcpy(out + cut, "...");
}

namespace {

// A client that left stays on screen this long, at rate 0, then only the
// summary names it.
constexpr DWORD SHOW_LEFT_MS = 30000;
// From this console width on, the table shows the window and the interval
// and gives names more room.
constexpr int WIDE_COLUMNS = 100;

// "950 B", "12.1 KB", "3.4 MB": powers of 1000, as line speeds are given.
void Human(uint32_t v, const char *unit, char *out, size_t size)
{
    if (v < 1000)
        _snprintf(out, size, "%lu B%s", static_cast<unsigned long>(v), unit);
    else if (v < 1000000)
        _snprintf(out, size, "%.1f KB%s", v / 1000.0, unit);
    else if (v < 1000000000)
        _snprintf(out, size, "%.1f MB%s", v / 1e6, unit);
    else
        _snprintf(out, size, "%.2f GB%s", v / 1e9, unit);
    out[size - 1] = 0;
}

uint32_t ShownRate(const Client &c) { return c.state == CLIENT_ACTIVE && c.haveRate ? c.rate : 0; }

bool Shown(const Client &c, DWORD now)
{
    if (!c.used || c.state == CLIENT_NAMED)
        return false;
    return c.state == CLIENT_ACTIVE || now - c.leftTick < SHOW_LEFT_MS;
}

// The rows to show, highest rate first.
uint32_t SortedRows(const Manager &m, DWORD now, const Client **rows)
{
    uint32_t n = 0;
    for (const Client &c : m.clients)
        if (Shown(c, now))
            rows[n++] = &c;
    for (uint32_t i = 1; i < n; i++)
        for (uint32_t k = i; k > 0 && ShownRate(*rows[k]) > ShownRate(*rows[k - 1]); k--) {
            const Client *t = rows[k];
            rows[k] = rows[k - 1];
            rows[k - 1] = t;
        }
    return n;
}

const char *CapacitySource(const Manager &m)
{
    const Capacity &c = m.capacity;
    if (c.given)
        return "given";
    if (!CapacityOf(m))
        return "learning";
    return c.lineBytes >= c.peakUse ? "learned: line speed" : "learned: clients' peak";
}

// "line   6.8 KB/s of 8.0 KB/s (85%), capacity given"
void FormatUse(const Manager &m, char *line, size_t size)
{
    uint32_t capacity = CapacityOf(m), use = LineUse(m);
    char u[24], c[24];
    Human(use, "/s", u, sizeof u);
    Human(capacity, "/s", c, sizeof c);
    const char *down = m.capacity.lineKnown && !m.capacity.lineUp ? ", line down" : "";
    if (capacity)
        _snprintf(line, size, "line   %s of %s (%lu%%), capacity %s%s", u, c,
                  static_cast<unsigned long>(static_cast<uint64_t>(use) * 100u / capacity), CapacitySource(m), down);
    else
        _snprintf(line, size, "line   %s, capacity %s%s", u, CapacitySource(m), down);
    line[size - 1] = 0;
}

// "       line speed 7.2 KB/s (kovRate.dll), clients' peak 7.9 KB/s, over"
void FormatSources(const Manager &m, char *line, size_t size)
{
    const Capacity &c = m.capacity;
    char speed[24], peak[24];
    Human(c.lineBytes, "/s", speed, sizeof speed);
    Human(c.peakUse, "/s", peak, sizeof peak);
    bool over = c.lineKnown && c.lineBytes && LineUse(m) > c.lineBytes;
    if (c.lineKnown)
        _snprintf(line, size, "       line speed %s (kovRate.dll), clients' peak %s%s", speed, peak,
                  over ? ", use above it" : ""); // "it": the line speed; the row stays within 80 columns
    else
        _snprintf(line, size, "       line speed unknown (no kovRate.dll), clients' peak %s", peak);
    line[size - 1] = 0;
}

int FormatHeader(bool wide, char *line, size_t size)
{
    if (wide)
        return _snprintf(line, size, "  %-8s %-24s %3s %3s %3s %9s %10s %10s %4s %3s %-8s", "WINDOW", "NAME", "THR",
                         "INT", "OPS", "BYTES", "RATE", "BUDGET", "USE%", "CXL", "STATE");
    return _snprintf(line, size, "  %-14s %3s %3s %9s %10s %10s %4s %3s %-8s", "NAME", "THR", "OPS", "BYTES", "RATE",
                     "BUDGET", "USE%", "CXL", "STATE");
}

int FormatRow(const Manager &m, const Client &c, bool wide, char *line, size_t size)
{
    char bytes[24], rate[24] = "-", budget[24], use[8] = "-";
    Human(c.total, "", bytes, sizeof bytes);
    uint32_t b = BudgetOf(m, c);
    Human(b, "/s", budget, sizeof budget);
    if (c.haveRate || c.state != CLIENT_ACTIVE)
        Human(ShownRate(c), "/s", rate, sizeof rate);
    if (b && (c.haveRate || c.state != CLIENT_ACTIVE)) {
        uint64_t pct = static_cast<uint64_t>(ShownRate(c)) * 100u / b;
        _snprintf(use, sizeof use, "%lu%%", static_cast<unsigned long>(pct > 999 ? 999 : pct));
    }
    const char *mark = MarkedOver(m, c) ? "!" : " ";
    char name[MAX_NAME];
    FitName(c.name, wide ? 24 : 14, name);
    if (wide)
        return _snprintf(line, size, "%s %08lx %-24.24s %3ld %3ld %3lu %9s %10s %10s %4s %3lu %-8s", mark,
                         HandleValue(c.window), name, static_cast<long>(c.threshold),
                         static_cast<long>(c.sampleInterval), static_cast<unsigned long>(RunningOf(c)), bytes, rate,
                         budget, use, static_cast<unsigned long>(c.cancelsSent), StateName(c));
    return _snprintf(line, size, "%s %-14.14s %3ld %3lu %9s %10s %10s %4s %3lu %-8s", mark, name,
                     static_cast<long>(c.threshold), static_cast<unsigned long>(RunningOf(c)), bytes, rate, budget, use,
                     static_cast<unsigned long>(c.cancelsSent), StateName(c));
}

int FormatTotal(const Manager &m, const Client *const *rows, uint32_t n, bool wide, char *line, size_t size)
{
    uint32_t ops = 0, cancels = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; i++) {
        ops += RunningOf(*rows[i]);
        cancels += rows[i]->cancelsSent;
        bytes += rows[i]->total;
    }
    uint32_t capacity = CapacityOf(m), use = LineUse(m);
    char b[24], r[24], c[24], pct[8] = "-";
    Human(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes), "", b, sizeof b);
    Human(use, "/s", r, sizeof r);
    Human(capacity, "/s", c, sizeof c);
    if (capacity)
        _snprintf(pct, sizeof pct, "%lu%%",
                  static_cast<unsigned long>(static_cast<uint64_t>(use) * 100u / capacity % 1000));
    if (wide)
        return _snprintf(line, size, "  %-8s %-24s %3s %3s %3lu %9s %10s %10s %4s %3lu", "", "total", "", "",
                         static_cast<unsigned long>(ops), b, r, c, pct, static_cast<unsigned long>(cancels));
    return _snprintf(line, size, "  %-14s %3s %3lu %9s %10s %10s %4s %3lu", "total", "",
                     static_cast<unsigned long>(ops), b, r, c, pct, static_cast<unsigned long>(cancels));
}

// A plain line without the padding of its last column.
void PutPlain(char *line)
{
    size_t n = strlen(line);
    while (n && line[n - 1] == ' ')
        line[--n] = 0;
    printf("%s\n", line);
}

const char LEGEND[] = "  ! over budget   slow: no answer in 300 ms   USE%: rate against budget";
const char WAITING[] = "  waiting for clients";

void Title(const Manager &m, DWORD now, char *line, size_t size)
{
    DWORD ms = now - m.startTick;
    _snprintf(line, size, "Velkari Dunmeric Manager   %lu.%lu s   clients %lu (%lu seen)", (ms / 1000),
              (ms % 1000 / 100), static_cast<unsigned long>(ActiveClients(m)),
              static_cast<unsigned long>(m.clientsSeen));
    line[size - 1] = 0;
}

// Events went out as they happened (AddEvent); the table every 5 s when it
// has changed, in one write so that it stays together.
void DrawPlain(Manager &m, DWORD now)
{
    Display &d = m.display;
    if (!m.changed || now - d.lastPlainTable < 5000 || ActiveClients(m) == 0)
        return;
    const Client *rows[MAX_CLIENTS];
    uint32_t n = SortedRows(m, now, rows);
    char line[200];
    DWORD ms = now - m.startTick;
    FormatUse(m, line, sizeof line);
    printf("manager: %5lu.%lus table, %s\n", (ms / 1000), (ms % 1000 / 100), line + 7);
    FormatHeader(false, line, sizeof line);
    PutPlain(line);
    if (!n)
        printf("%s\n", WAITING);
    bool anyOver = false;
    for (uint32_t i = 0; i < n; i++) {
        FormatRow(m, *rows[i], false, line, sizeof line);
        anyOver = anyOver || MarkedOver(m, *rows[i]);
        PutPlain(line);
    }
    FormatTotal(m, rows, n, false, line, sizeof line);
    PutPlain(line);
    if (anyOver)
        printf("%s\n", LEGEND);
    d.lastPlainTable = now;
    m.changed = false;
    fflush(stdout);
}

void PutRow(Display &d, const char *text, int width, int *rows, bool highlight = false)
{
    char line[256];
    int n = _snprintf(line, sizeof line, "%-*.*s", width, width, text);
    if (n < 0)
        n = sizeof line - 1;
    line[sizeof line - 1] = 0;
    DWORD written;
    if (highlight && d.colour)
        SetConsoleTextAttribute(d.out, FOREGROUND_RED | FOREGROUND_INTENSITY);
    WriteConsoleA(d.out, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
    if (highlight && d.colour)
        SetConsoleTextAttribute(d.out, d.attributes);
    WriteConsoleA(d.out, "\n", 1, &written, nullptr);
    (*rows)++;
}

} // namespace

// Over as the budget rule counts it: past the tolerance.
bool MarkedOver(const Manager &m, const Client &c)
{
    return c.state == CLIENT_ACTIVE && c.haveRate && c.rate > OverLimitOf(m, c);
}

void InitDisplay(Manager &m)
{
    Display &d = m.display;
    if (m.options.quiet)
        return; // no out: nothing is drawn and no event printed
    d.out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    d.onConsole = !m.options.plain && GetConsoleScreenBufferInfo(d.out, &info);
    // A log on standard error that shares the console would tear the table
    // drawn in place: then the table goes plain.
    DWORD mode;
    bool logOnConsole =
        m.options.logPath && !strcmp(m.options.logPath, "-") && GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
    if (logOnConsole)
        d.onConsole = false;
    if (d.onConsole) {
        d.origin = info.dwCursorPosition;
        d.attributes = info.wAttributes;
        d.colour = true;
    }
}

void DrawTable(Manager &m, DWORD now)
{
    Display &d = m.display;
    if (!d.out)
        return;
    if (!d.onConsole) {
        DrawPlain(m, now);
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(d.out, &info))
        return;
    int width = info.srWindow.Right - info.srWindow.Left; // one short of the edge: no wrap at the last column
    if (width < 20)
        width = 20;
    if (width > 255)
        width = 255;
    bool wide = width + 1 >= WIDE_COLUMNS;
    // The frame never reaches the window's last row: a newline there
    // scrolls the buffer and tears the frame. A frame that would not fit
    // below where it began starts at the window's top instead.
    int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    const Client *sorted[MAX_CLIENTS];
    uint32_t n = SortedRows(m, now, sorted);
    uint32_t events = m.eventCount < MAX_EVENTS ? m.eventCount : MAX_EVENTS;
    const int fixed = 6; // title, use, sources, heading, total, legend
    int wanted = fixed + (n ? static_cast<int>(n) : 1) + static_cast<int>(events);
    if (d.origin.Y < info.srWindow.Top || d.origin.Y + wanted > info.srWindow.Bottom) {
        int room = info.srWindow.Bottom - d.origin.Y;
        if (d.origin.Y < info.srWindow.Top || room < fixed + 4)
            d.origin.Y = info.srWindow.Top;
    }
    int room = info.srWindow.Bottom - d.origin.Y; // rows, the cursor's line after them kept free
    if (room > height - 1)
        room = height - 1;
    // Events give way first, down to two; then the rows, heaviest kept.
    while (events > 2 && fixed + (n ? static_cast<int>(n) : 1) + static_cast<int>(events) > room)
        events--;
    int rowRoom = room - fixed - static_cast<int>(events);
    if (rowRoom < 1)
        rowRoom = 1;
    uint32_t shown = n <= static_cast<uint32_t>(rowRoom) ? n : static_cast<uint32_t>(rowRoom > 1 ? rowRoom - 1 : 0);
    SetConsoleCursorPosition(d.out, d.origin);
    int rows = 0;
    char line[256];
    Title(m, now, line, sizeof line);
    PutRow(d, line, width, &rows);
    FormatUse(m, line, sizeof line);
    PutRow(d, line, width, &rows);
    FormatSources(m, line, sizeof line);
    PutRow(d, line, width, &rows);
    FormatHeader(wide, line, sizeof line);
    PutRow(d, line, width, &rows);
    if (!n)
        PutRow(d, WAITING, width, &rows);
    for (uint32_t i = 0; i < shown; i++) {
        FormatRow(m, *sorted[i], wide, line, sizeof line);
        PutRow(d, line, width, &rows, MarkedOver(m, *sorted[i]));
    }
    if (shown < n) {
        uint32_t over = 0;
        for (uint32_t i = shown; i < n; i++)
            over += MarkedOver(m, *sorted[i]);
        _snprintf(line, sizeof line, "  +%lu more%s", static_cast<unsigned long>(n - shown),
                  over ? ", some over budget" : "");
        line[sizeof line - 1] = 0;
        PutRow(d, line, width, &rows, over > 0);
    }
    FormatTotal(m, sorted, n, wide, line, sizeof line);
    PutRow(d, line, width, &rows);
    PutRow(d, LEGEND, width, &rows);
    for (uint32_t i = m.eventCount - events; i < m.eventCount; i++) {
        FitEvent(m.events[i % MAX_EVENTS], width, line, sizeof line);
        PutRow(d, line, width, &rows);
    }
    // Rows left over from a longer draw before.
    for (int i = rows; i < d.rowsDrawn && d.origin.Y + i < info.srWindow.Bottom;)
        PutRow(d, "", width, &i);
    int drawn = rows > d.rowsDrawn ? rows : d.rowsDrawn;
    d.rowsDrawn = rows;
    // Once the buffer has scrolled, the table starts higher than where it began.
    if (GetConsoleScreenBufferInfo(d.out, &info)) {
        d.origin.X = 0;
        d.origin.Y = static_cast<SHORT>(info.dwCursorPosition.Y >= drawn ? info.dwCursorPosition.Y - drawn : 0);
    }
    m.changed = false;
}

namespace {

// A name as the summary gives it: bare when it is one word of plain
// characters, else in double quotes with \" and \\ escaped.
void SummaryName(FILE *to, const char *name)
{
    bool bare = *name != 0;
    for (const char *p = name; *p; p++)
        bare = bare && *p > ' ' && *p != '"' && *p != '\\' && *p < 0x7F;
    if (bare) {
        fputs(name, to);
        return;
    }
    fputc('"', to);
    for (const char *p = name; *p; p++) {
        if (*p == '"' || *p == '\\')
            fputc('\\', to);
        fputc(*p, to);
    }
    fputc('"', to);
}

} // namespace

// One line per client and one for the manager, key=value, for scripts.
void PrintSummary(Manager &m, FILE *to)
{
    if (m.display.onConsole) {
        m.changed = true;
        DrawTable(m, GetTickCount());
    }
    for (const Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_NAMED)
            continue;
        fputs("MANAGER client=", to);
        SummaryName(to, c.name);
        fprintf(to, " bytes=%lu ops=%lu cancelled=%lu state=%s\n", static_cast<unsigned long>(c.total),
                static_cast<unsigned long>(c.opsBegun), static_cast<unsigned long>(c.cancelsSent), StateName(c));
    }
    // Two lines of totals, so that each fits 80 columns with counts of any size.
    fprintf(to, "MANAGER clients=%lu unstarted=%lu refused=%lu capacity=%lu\n",
            static_cast<unsigned long>(m.clientsSeen), static_cast<unsigned long>(m.unstarted),
            static_cast<unsigned long>(m.refused), static_cast<unsigned long>(CapacityOf(m)));
    fprintf(to, "MANAGER malformed=%lu unknown=%lu unmatched=%lu\n", static_cast<unsigned long>(m.malformed),
            static_cast<unsigned long>(m.unknownCodes), static_cast<unsigned long>(m.unmatched));
    fflush(to);
}
