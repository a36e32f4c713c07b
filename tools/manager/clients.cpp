// The client table: what each message to the manager does to it, the budget
// rule, and which requests fall due. Nothing here sends, so a client message
// can be handled while the manager is itself inside a send to that client.
#include "manager.h"

#include <string.h>

#include "zelupdm_protocol.h"
#include "record.h"

const char *CodeName(uint32_t code)
{
    switch (code) {
    case MSG_START:
        return "MSG_START";
    case MSG_STOP:
        return "MSG_STOP";
    case MSG_OP_BEGIN:
        return "MSG_OP_BEGIN";
    case MSG_OP_END:
        return "MSG_OP_END";
    case MSG_SET_THRESHOLD:
        return "MSG_SET_THRESHOLD";
    case MSG_SET_INTERVAL:
        return "MSG_SET_INTERVAL";
    case MSG_CLIENT_NAME:
        return "MSG_CLIENT_NAME";
    case MSG_BYTES_QUERY:
        return "MSG_BYTES_QUERY";
    case MSG_BYTES_REPORT:
        return "MSG_BYTES_REPORT";
    case MSG_CANCEL_NEWEST:
        return "MSG_CANCEL_NEWEST";
    case MANAGER_SET_CAPACITY:
        return "set capacity";
    default:
        return "unknown";
    }
}

const char *StateName(const Client &c)
{
    switch (c.state) {
    case CLIENT_NAMED:
        return "naming";
    case CLIENT_ACTIVE:
        return c.slow ? "slow" : "active";
    case CLIENT_STOPPED:
        return "stopped";
    case CLIENT_VANISHED:
        return "vanished";
    }
    return "?";
}

uint32_t CapacityOf(const Manager &m)
{
    const Capacity &c = m.capacity;
    if (c.given)
        return c.given;
    return c.lineBytes > c.peakUse ? c.lineBytes : c.peakUse;
}

uint32_t BudgetOf(const Manager &m, const Client &c)
{
    uint64_t budget = static_cast<uint64_t>(CapacityOf(m)) * static_cast<uint32_t>(c.threshold) / 100u;
    return budget > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(budget);
}

uint32_t RunningOf(const Client &c) { return c.runningKept + c.runningUntracked; }

namespace {

// Names that wait for their start are not clients: they wait apart, in
// Manager::pending, and hold off neither an idle exit nor --expect.
bool Live(const Client &c) { return c.used && c.state == CLIENT_ACTIVE; }

} // namespace

uint32_t ActiveClients(const Manager &m)
{
    uint32_t n = 0;
    for (const Client &c : m.clients)
        if (Live(c))
            n++;
    return n;
}

uint32_t LineUse(const Manager &m)
{
    uint64_t sum = 0;
    for (const Client &c : m.clients)
        if (c.used && c.state == CLIENT_ACTIVE && c.haveRate)
            sum += c.rate;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// A client whose rate is above its budget (and the tolerance over it) at
// overSamples successive samples, while it has operations running, is due a
// cancel order; then the count starts again, so the next order needs fresh
// evidence. The tolerance keeps sampling jitter around the budget from cuts.
uint32_t OverLimitOf(const Manager &m, const Client &c)
{
    uint64_t budget = BudgetOf(m, c);
    uint64_t limit = budget + budget * m.options.tolerancePercent / 100u;
    return limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(limit);
}

bool OverBudgetRule(const Manager &m, Client &c)
{
    if (c.rate <= OverLimitOf(m, c) || RunningOf(c) == 0) {
        c.overSamples = 0;
        return false;
    }
    if (++c.overSamples < m.options.overSamples)
        return false;
    c.overSamples = 0;
    return true;
}

namespace {

Sample SampleOf(const Manager &m, const Client &c, DWORD now)
{
    return Sample{now, c.series, RunningOf(c), c.total, c.haveRate ? c.rate : 0, BudgetOf(m, c), CapacityOf(m)};
}

void MarkClient(Manager &m, const Client &c, MarkKind kind, DWORD now)
{
    if (m.recording)
        RecordMark(*m.recording, Mark{now, c.series, kind}, SampleOf(m, c, now));
}

} // namespace

void OnLineSpeed(Manager &m, int32_t speed, DWORD now)
{
    Capacity &cap = m.capacity;
    bool up = speed > 0;
    bool first = !cap.lineKnown;
    if (up) {
        uint32_t bytes = static_cast<uint32_t>(speed) / 8u;
        if (bytes != cap.lineBytes && !cap.given)
            AddEvent(m, "line at %ld bit/s: %lu B/s", static_cast<long>(speed), static_cast<unsigned long>(bytes));
        cap.lineBytes = bytes; // while the line is down, the last speed stands
    }
    if (first || up != cap.lineUp) {
        if (!first || !up)
            AddEvent(m, "line %s", up ? "up" : "down");
        if (m.recording && (!first || !up))
            RecordLine(*m.recording, up, now);
    }
    cap.lineKnown = true;
    cap.lineUp = up;
    m.changed = true;
}

// However fast a client is against the line's speed, it is managed: only
// a rate that no desktop's line carries is thrown out.
uint32_t PlausibleRate(const Manager &) { return ANY_LINE_BYTES; }

namespace {

// What the line's speed says it can carry at most; a rate above it is doubtful.
uint32_t LineBound(const Manager &m)
{
    uint64_t line = m.capacity.lineBytes;
    if (!line)
        return ANY_LINE_BYTES;
    uint64_t most = line * LINE_SLACK;
    return most > ANY_LINE_BYTES ? ANY_LINE_BYTES : static_cast<uint32_t>(most);
}

// The peak only rises: a line that carried it can carry it again. It
// learns from each client's lower of its last two rates (one burst or one
// false report is not enough), never from a doubtful rate, and never past
// what the line's speed bounds.
void LearnFromUse(Manager &m)
{
    uint64_t sum = 0;
    for (const Client &c : m.clients)
        if (Live(c) && c.haveRate && !c.doubtful)
            sum += c.confirmedRate;
    uint32_t bound = LineBound(m);
    uint32_t use = sum > bound ? bound : static_cast<uint32_t>(sum);
    if (use > m.capacity.peakUse)
        m.capacity.peakUse = use;
}

// Only clients still in the table's care: a window handle of one that has
// left may come back for a new client.
Client *FindLive(Manager &m, HWND window)
{
    if (!window)
        return nullptr;
    for (Client &c : m.clients)
        if (Live(c) && c.window == window)
            return &c;
    return nullptr;
}

void TableFull(Manager &m, HWND window, DWORD now)
{
    m.refused++;
    // A flood of names must not flood the screen too.
    if (m.lastFullEvent && now - m.lastFullEvent < 1000)
        return;
    m.lastFullEvent = now | 1;
    AddEvent(m, "table full: %lu clients, window 0x%08lx refused", static_cast<unsigned long>(MAX_CLIENTS),
             HandleValue(window));
}

// A free slot, else the one that left longest ago; none while all are live.
Client *NewClient(Manager &m, HWND window, DWORD now)
{
    Client *pick = nullptr;
    for (Client &c : m.clients) {
        if (!c.used) {
            pick = &c;
            break;
        }
        bool gone = c.state == CLIENT_STOPPED || c.state == CLIENT_VANISHED;
        if (gone && (!pick || now - c.leftTick > now - pick->leftTick))
            pick = &c;
    }
    if (!pick) {
        TableFull(m, window, now);
        return nullptr;
    }
    memset(pick, 0, sizeof *pick);
    pick->used = true;
    pick->window = window;
    pick->state = CLIENT_ACTIVE;
    pick->series = NOT_DRAWN;
    strcpy(pick->name, "(unnamed)");
    return pick;
}

// Names come from other processes: keep printable characters only, so that
// a name can't break the table or the summary lines.
void CopyName(char *out, const uint8_t *data, uint32_t size)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < size && data[i] && n + 1 < MAX_NAME; i++)
        out[n++] = (data[i] > ' ' && data[i] < 0x7F) ? static_cast<char>(data[i]) : '_';
    out[n] = 0;
    if (n == 0)
        strcpy(out, "(unnamed)");
}

int32_t ValidThreshold(int32_t threshold) { return threshold >= 1 && threshold <= 100 ? threshold : DEFAULT_THRESHOLD; }

bool OfClientClass(HWND window)
{
    if (!window || !IsWindow(window))
        return false;
    char cls[32] = "";
    GetClassNameA(window, cls, sizeof cls);
    return !strcmp(cls, CLIENT_CLASS_NAME);
}

// The library announces its own client window and sends from it, so a
// record naming any other window, or a window that is not a client window,
// is not a client's. The same window is also the same process.
bool IsClientWindow(HWND sender, HWND window) { return window == sender && OfClientClass(window); }

PendingName *FindPending(Manager &m, HWND window)
{
    for (uint32_t i = 0; i < m.pendingCount; i++)
        if (m.pending[i].window == window)
            return &m.pending[i];
    return nullptr;
}

void DropPending(Manager &m, PendingName *p)
{
    uint32_t i = static_cast<uint32_t>(p - m.pending);
    memmove(&m.pending[i], &m.pending[i + 1], (m.pendingCount - i - 1) * sizeof m.pending[0]);
    m.pendingCount--;
}

void Leave(Manager &m, Client &c, ClientState state, DWORD now)
{
    // Whatever it had running ended with it.
    c.runningKept = c.runningUntracked = 0;
    c.state = state;
    c.leftTick = now;
    c.cancelDue = false;
    m.changed = true;
    m.lastBusyTick = now; // the idle time runs from here
    MarkClient(m, c, state == CLIENT_STOPPED ? MARK_STOPPED : MARK_VANISHED, now);
}

// One handler per code. Each gets a payload of the size its code requires;
// the client is the live row of the sender, or nullptr.

// A name waits for its window's start in the pending set: only from a
// client window that exists, the oldest pushed out when the set is full, and
// never longer than NAME_WAIT_MS from its first sending.
void OnClientName(Manager &m, Client *c, HWND sender, const COPYDATASTRUCT *cds, DWORD now)
{
    // A name belongs before MSG_START; a client already under way keeps its own.
    if (c) {
        m.unmatched++;
        LogLine(m, "in  MSG_CLIENT_NAME from %s, which has started already", c->name);
        return;
    }
    if (!OfClientClass(sender)) {
        m.refused++;
        LogLine(m, "in  MSG_CLIENT_NAME from 0x%08lx refused: not a client window", HandleValue(sender));
        return;
    }
    PendingName *p = FindPending(m, sender);
    if (!p) {
        if (m.pendingCount == MAX_PENDING_NAMES) {
            m.unstarted++;
            LogLine(m, "name %s from 0x%08lx pushed out before its start", m.pending[0].name,
                    HandleValue(m.pending[0].window));
            DropPending(m, &m.pending[0]);
        }
        p = &m.pending[m.pendingCount++];
        p->window = sender;
        p->tick = now;
    }
    CopyName(p->name, static_cast<const uint8_t *>(cds->lpData), cds->cbData);
    LogLine(m, "in  MSG_CLIENT_NAME client=%s window=0x%08lx size=%lu", p->name, HandleValue(sender),
            static_cast<unsigned long>(cds->cbData));
}

void OnStart(Manager &m, Client *c, HWND sender, const StartRecord &start, DWORD now)
{
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(start.window));
    LogLine(m, "in  MSG_START window=0x%08lx threshold=%ld interval=%ld from 0x%08lx",
            static_cast<unsigned long>(start.window), static_cast<long>(start.threshold),
            static_cast<long>(start.sampleInterval), HandleValue(sender));
    if (!IsClientWindow(sender, window)) {
        m.refused++;
        AddQuietEvent(m, EVENT_START_REFUSED, reinterpret_cast<uintptr_t>(sender),
                      "start from 0x%08lx refused: window 0x%08lx is not its client window", HandleValue(sender),
                      static_cast<unsigned long>(start.window));
        return;
    }
    if (c) {
        m.unmatched++;
        LogLine(m, "in  MSG_START from %s, which has started already", c->name);
        return;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    uint32_t ofProcess = 0;
    for (const Client &row : m.clients)
        if (Live(row) && row.process == process && IsWindow(row.window))
            ofProcess++;
    if (ofProcess >= m.options.clientsPerProcess) {
        m.refused++;
        AddQuietEvent(m, EVENT_PROCESS_FULL, process,
                      "start of window 0x%08lx refused: process %lu has a client already",
                      static_cast<unsigned long>(start.window), static_cast<unsigned long>(process));
        return;
    }
    c = NewClient(m, window, now);
    if (!c)
        return;
    c->process = process;
    // The name came just before, from the same window; a start whose name
    // was pushed out still starts, unnamed.
    PendingName *p = FindPending(m, window);
    if (p) {
        memcpy(c->name, p->name, sizeof c->name);
        DropPending(m, p);
    }
    m.clientsSeen++;
    c->threshold = ValidThreshold(start.threshold);
    c->sampleInterval = start.sampleInterval;
    c->haveBase = false;
    c->nextQueryTick = now; // a first total at once, so the first rate comes one interval later
    if (m.recording)
        c->series = AddSeries(*m.recording, c->name);
    m.changed = true;
    MarkClient(m, *c, MARK_JOINED, now);
    AddQuietEvent(m, EVENT_JOINED, reinterpret_cast<uintptr_t>(window),
                  "%s joined: threshold %ld%%, budget %lu B/s, every %ld s", c->name, static_cast<long>(c->threshold),
                  static_cast<unsigned long>(BudgetOf(m, *c)), static_cast<long>(start.sampleInterval));
}

void OnStop(Manager &m, Client &c, uint32_t total, DWORD now)
{
    c.total = total;
    Leave(m, c, CLIENT_STOPPED, now);
    AddQuietEvent(m, EVENT_LEFT, reinterpret_cast<uintptr_t>(c.window), "%s stopped, %lu bytes in all", c.name,
                  static_cast<unsigned long>(total));
}

void OnOpBegin(Manager &m, Client &c, uint32_t id)
{
    if (c.runningKept < MAX_RUNNING)
        c.running[c.runningKept++] = id;
    else
        c.runningUntracked++;
    c.opsBegun++;
    m.changed = true;
}

void OnOpEnd(Manager &m, Client &c, uint32_t id)
{
    m.changed = true;
    for (uint32_t i = 0; i < c.runningKept; i++) {
        if (c.running[i] != id)
            continue;
        memmove(&c.running[i], &c.running[i + 1], (c.runningKept - i - 1) * sizeof c.running[0]);
        c.runningKept--;
        return;
    }
    // Not among the kept ids: one of those past the table, or never seen begin.
    if (c.runningUntracked)
        c.runningUntracked--;
    else
        m.unmatched++;
}

void OnSetThreshold(Manager &m, Client &c, int32_t threshold)
{
    c.threshold = ValidThreshold(threshold);
    if (c.threshold != threshold)
        LogLine(m, "in  MSG_SET_THRESHOLD from %s: %ld is outside 1..100, %ld taken", c.name,
                static_cast<long>(threshold), static_cast<long>(c.threshold));
    m.changed = true;
    AddQuietEvent(m, EVENT_THRESHOLD, reinterpret_cast<uintptr_t>(c.window), "%s threshold now %ld%%, budget %lu B/s",
                  c.name, static_cast<long>(c.threshold), static_cast<unsigned long>(BudgetOf(m, c)));
}

void OnSetInterval(Manager &m, Client &c, int32_t interval)
{
    c.sampleInterval = interval;
    m.changed = true;
}

// The rate from a report that answers a delivered query.
void TakeReport(Manager &m, Client &c, uint32_t total, DWORD now)
{
    m.changed = true;
    c.reported = true;
    // Queries that the client answered together can bring reports close
    // together; a rate over a few milliseconds would be noise.
    if (c.haveBase && now - c.baseTick < 250) {
        c.total = total;
        return;
    }
    uint32_t delta = total - c.baseTotal; // totals wrap modulo 2^32, so one wrap is still a rise
    c.total = total;
    uint64_t rate = c.haveBase ? static_cast<uint64_t>(delta) * 1000u / (now - c.baseTick) : 0;
    if (c.haveBase && delta < 0x80000000u && rate > PlausibleRate(m)) {
        // No line carries it: neither the peak nor the budget rule sees it,
        // and the next rate is measured from here.
        m.malformed++;
        AddQuietEvent(m, EVENT_MALFORMED_REPORT, reinterpret_cast<uintptr_t>(c.window),
                      "report of %s malformed: %lu bytes in %lu ms, above %lu B/s", c.name,
                      static_cast<unsigned long>(delta), (now - c.baseTick),
                      static_cast<unsigned long>(PlausibleRate(m)));
    } else if (c.haveBase && delta < 0x80000000u) {
        uint32_t previous = c.haveRate ? c.rate : 0;
        c.rate = static_cast<uint32_t>(rate);
        c.confirmedRate = c.rate < previous ? c.rate : previous;
        // A row whose last query drew two answers may be answered by a
        // stranger first again: the peak learns nothing from it.
        bool fromContested = c.contested;
        c.doubtful = c.rate > LineBound(m) || fromContested;
        c.contested = false;
        c.haveRate = true;
        LearnFromUse(m);
        // Its base may be a stranger's total, taken ahead of the client's
        // own answer: no evidence for a cut either.
        if (fromContested)
            c.overSamples = 0;
        else if (OverBudgetRule(m, c))
            c.cancelDue = true;
    } else if (c.haveBase) {
        // A total that fell is a new count, not a rate: start again from it.
        LogLine(m, "in  MSG_BYTES_REPORT from %s: total fell from %lu to %lu, taken as a new base", c.name,
                static_cast<unsigned long>(c.baseTotal), static_cast<unsigned long>(total));
    }
    c.baseTotal = total;
    c.baseTick = now;
    c.haveBase = true;
    if (m.recording && c.haveRate)
        RecordSample(*m.recording, SampleOf(m, c, now));
}

// A report counts only as the answer to a query delivered to the client's
// window, one for each query or run of folded queries: any other came from
// no client's report worker. One that comes while its query is still on
// its way waits until the query is known delivered.
// A second answer to one query: one of the two came from someone else, and
// nothing says which. The rate counts for nothing: no cut falls due on it
// and the peak does not learn from it.
void Contest(Manager &m, Client &c)
{
    c.doubtful = true;
    c.contested = true;
    c.cancelDue = false;
    c.overSamples = 0;
    LogLine(m, "in  MSG_BYTES_REPORT for %s: a second answer to one query; its rate counts for nothing", c.name);
}

void OnReport(Manager &m, Client &c, uint32_t total, DWORD now)
{
    if (c.asked) {
        c.asked = false;
        TakeReport(m, c, total, now);
        return;
    }
    if (c.queryQueued && !c.held) {
        c.held = true;
        c.heldContested = false;
        c.heldTotal = total;
        c.heldTick = now;
        return;
    }
    m.unmatched++;
    if (c.held) {
        c.heldContested = true;
        return;
    }
    if (c.reported) {
        Contest(m, c);
        return;
    }
    LogLine(m, "in  MSG_BYTES_REPORT for %s answers no query, ignored", c.name);
}

// Win32 does not say who sent a message, so a capacity is taken only with
// the token that a second kovMngr.EXE reads from the running one's mapping.
void OnSetCapacity(Manager &m, HWND sender, const COPYDATASTRUCT *cds)
{
    HandOn handOn = {};
    if (cds->cbData == sizeof handOn)
        memcpy(&handOn, cds->lpData, sizeof handOn);
    if (cds->cbData != sizeof handOn || !m.handOnToken || handOn.token != m.handOnToken) {
        m.refused++;
        LogLine(m, "in  set capacity from 0x%08lx refused: %lu bytes without the hand-on token", HandleValue(sender),
                static_cast<unsigned long>(cds->cbData));
        return;
    }
    uint32_t capacity = handOn.capacity;
    if (!capacity) {
        m.malformed++;
        LogLine(m, "in  set capacity 0 ignored");
        return;
    }
    m.capacity.given = capacity;
    AddEvent(m, "capacity now %lu B/s, handed on by kovMngr.EXE --capacity", static_cast<unsigned long>(capacity));
}

bool ReadU32(const COPYDATASTRUCT *cds, uint32_t *value)
{
    if (cds->cbData != 4)
        return false;
    memcpy(value, cds->lpData, 4);
    return true;
}

void Malformed(Manager &m, const COPYDATASTRUCT *cds, const char *who)
{
    m.malformed++;
    LogLine(m, "in  malformed: %s with %lu bytes from %s", CodeName(static_cast<uint32_t>(cds->dwData)),
            static_cast<unsigned long>(cds->cbData), who);
}

// The codes that carry one 32-bit word and concern a started client.
void OnClientWord(Manager &m, Client *c, uint32_t code, uint32_t value, DWORD now)
{
    const char *label = code == MSG_OP_BEGIN || code == MSG_OP_END     ? "id"
                        : code == MSG_STOP || code == MSG_BYTES_REPORT ? "total"
                                                                       : "value";
    LogLine(m, "in  %s client=%s %s=%lu", CodeName(code), c ? c->name : "?", label, static_cast<unsigned long>(value));
    if (!c || c->state != CLIENT_ACTIVE) {
        m.unmatched++;
        return;
    }
    switch (code) {
    case MSG_STOP:
        OnStop(m, *c, value, now);
        return;
    case MSG_OP_BEGIN:
        OnOpBegin(m, *c, value);
        return;
    case MSG_OP_END:
        OnOpEnd(m, *c, value);
        MarkClient(m, *c, MARK_ENDED, now);
        return;
    case MSG_SET_THRESHOLD:
        OnSetThreshold(m, *c, static_cast<int32_t>(value));
        return;
    case MSG_SET_INTERVAL:
        OnSetInterval(m, *c, static_cast<int32_t>(value));
        return;
    case MSG_BYTES_REPORT:
        OnReport(m, *c, value, now);
        return;
    }
}

} // namespace

void HandleCopyData(Manager &m, HWND sender, const COPYDATASTRUCT *cds, DWORD now)
{
    if (!cds) {
        m.malformed++;
        LogLine(m, "in  malformed: WM_COPYDATA without data from 0x%08lx", HandleValue(sender));
        return;
    }
    uint32_t code = static_cast<uint32_t>(cds->dwData);
    Client *c = FindLive(m, sender);
    const char *who = c ? c->name : "?";
    if (cds->cbData && !cds->lpData) {
        m.malformed++;
        LogLine(m, "in  malformed: %s size %lu without data from %s", CodeName(code),
                static_cast<unsigned long>(cds->cbData), who);
        return;
    }
    uint32_t value = 0;
    switch (code) {
    case MSG_CLIENT_NAME:
        OnClientName(m, c, sender, cds, now);
        return;
    case MSG_START: {
        if (cds->cbData != sizeof(StartRecord))
            return Malformed(m, cds, who);
        StartRecord start;
        memcpy(&start, cds->lpData, sizeof start);
        OnStart(m, c, sender, start, now);
        return;
    }
    case MSG_STOP:
    case MSG_OP_BEGIN:
    case MSG_OP_END:
    case MSG_SET_THRESHOLD:
    case MSG_SET_INTERVAL:
    case MSG_BYTES_REPORT:
        if (!ReadU32(cds, &value))
            return Malformed(m, cds, who);
        OnClientWord(m, c, code, value, now);
        return;
    case MANAGER_SET_CAPACITY:
        OnSetCapacity(m, sender, cds);
        return;
    default:
        m.unknownCodes++;
        LogLine(m, "in  unknown code 0x%lx size %lu from %s", static_cast<unsigned long>(code),
                static_cast<unsigned long>(cds->cbData), who);
        return;
    }
}

namespace {

// Intervals outside what a client may announce would either flood it or
// starve the rate; clamp them for scheduling only.
DWORD IntervalMs(const Client &c)
{
    int32_t s = c.sampleInterval;
    if (s < 1)
        s = 1;
    if (s > 60)
        s = 60;
    return static_cast<DWORD>(s) * 1000u;
}

} // namespace

uint32_t ServiceClients(Manager &m, DWORD now, Request *out, uint32_t max)
{
    // A name that never started leaves nothing but the count.
    for (uint32_t i = m.pendingCount; i-- > 0;) {
        if (now - m.pending[i].tick < NAME_WAIT_MS)
            continue;
        m.unstarted++;
        LogLine(m, "name %s from 0x%08lx never started, dropped", m.pending[i].name, HandleValue(m.pending[i].window));
        DropPending(m, &m.pending[i]);
    }
    uint32_t n = 0;
    for (Client &c : m.clients) {
        if (!Live(c))
            continue;
        uint32_t slot = static_cast<uint32_t>(&c - m.clients);
        if (!IsWindow(c.window)) {
            Leave(m, c, CLIENT_VANISHED, now);
            m.vanishedTotal++;
            AddQuietEvent(m, EVENT_LEFT, reinterpret_cast<uintptr_t>(c.window),
                          "%s vanished (its window is gone), %lu bytes seen", c.name,
                          static_cast<unsigned long>(c.total));
            continue;
        }
        if (c.slow && static_cast<int32_t>(now - c.slowUntil) < 0)
            continue;
        if (c.cancelDue && n < max) {
            c.cancelDue = false;
            c.cancelsSent++;
            out[n++] = Request{c.window, MSG_CANCEL_NEWEST, slot};
            MarkClient(m, c, MARK_CANCEL, now);
            AddEvent(m, "cancel newest of %s: %lu B/s over budget %lu B/s", c.name, static_cast<unsigned long>(c.rate),
                     static_cast<unsigned long>(BudgetOf(m, c)));
        }
        if (static_cast<int32_t>(now - c.nextQueryTick) >= 0 && n < max) {
            c.nextQueryTick = now + IntervalMs(c);
            c.queryQueued = true;
            c.reported = false;
            out[n++] = Request{c.window, MSG_BYTES_QUERY, slot};
        }
    }
    return n;
}

void OnRequestSent(Manager &m, HWND window, uint32_t code, bool answered, DWORD tookMs, DWORD now)
{
    Client *c = FindLive(m, window);
    if (!c)
        return;
    if (code == MSG_BYTES_QUERY) {
        c->queryQueued = false;
        bool held = c->held;
        c->held = false;
        if (answered && held) {
            TakeReport(m, *c, c->heldTotal, c->heldTick);
            if (c->heldContested)
                Contest(m, *c);
        } else if (answered)
            c->asked = true;
        else if (held)
            m.unmatched++; // the query never reached the client: no report answers it
        c = FindLive(m, window);
        if (!c)
            return;
    }
    if (answered && tookMs >= SLOW_ANSWER_MS) {
        if (c->slow)
            return;
        c->slow = true;
        m.changed = true;
        m.slowTotal++;
        MarkClient(m, *c, MARK_SLOW, now);
        AddEvent(m, "%s is slow: answered in %lu ms", c->name, static_cast<unsigned long>(tookMs));
        return;
    }
    if (answered) {
        if (c->slow)
            AddEvent(m, "%s answers again", c->name);
        c->slow = false;
        return;
    }
    c->slowUntil = now + SLOW_SKIP_MS;
    if (c->slow)
        return;
    c->slow = true;
    m.changed = true;
    m.slowTotal++;
    MarkClient(m, *c, MARK_SLOW, now);
    AddEvent(m, "%s is slow: no answer within %u ms, skipped for %lu s", c->name, REQUEST_TIMEOUT_MS,
             (SLOW_SKIP_MS / 1000));
}

void SampleLine(Manager &m, DWORD now)
{
    if (m.rounds && now - m.lastRound < ROUND_MS)
        return;
    m.rounds = true;
    m.lastRound = now;
    if (m.recording)
        RecordRound(*m.recording, now, ActiveClients(m) > 0, LineUse(m), CapacityOf(m));
}
