// The client table: what each client message does to it, and which requests
// fall due. Nothing here sends, so a client message can be handled while the
// manager is itself inside a send to that client.
#include "manager.h"

#include <stdarg.h>
#include <string.h>

#include "channel/protocol.h"

const char *CodeName(uint32_t code) {
    switch (code) {
    case MSG_START: return "MSG_START";
    case MSG_STOP: return "MSG_STOP";
    case MSG_OP_BEGIN: return "MSG_OP_BEGIN";
    case MSG_OP_END: return "MSG_OP_END";
    case MSG_SET_THRESHOLD: return "MSG_SET_THRESHOLD";
    case MSG_SET_INTERVAL: return "MSG_SET_INTERVAL";
    case MSG_CLIENT_NAME: return "MSG_CLIENT_NAME";
    case MSG_BYTES_QUERY: return "MSG_BYTES_QUERY";
    case MSG_BYTES_REPORT: return "MSG_BYTES_REPORT";
    case MSG_CANCEL_NEWEST: return "MSG_CANCEL_NEWEST";
    default: return "unknown";
    }
}

const char *StateName(ClientState state) {
    switch (state) {
    case CLIENT_NAMED: return "naming";
    case CLIENT_ACTIVE: return "active";
    case CLIENT_STOPPED: return "stopped";
    case CLIENT_VANISHED: return "vanished";
    }
    return "?";
}

void LogLine(Manager &m, const char *format, ...) {
    if (!m.log) return;
    DWORD ms = GetTickCount() - m.startTick;
    fprintf(m.log, "%4lu.%03lu ", (unsigned long)(ms / 1000), (unsigned long)(ms % 1000));
    va_list args;
    va_start(args, format);
    vfprintf(m.log, format, args);
    va_end(args);
    fputc('\n', m.log);
    fflush(m.log);
}

void AddEvent(Manager &m, const char *format, ...) {
    char *slot = m.events[m.eventCount % MAX_EVENTS];
    DWORD ms = GetTickCount() - m.startTick;
    int used = _snprintf(slot, EVENT_CHARS, "%4lu.%lu ", (unsigned long)(ms / 1000), (unsigned long)(ms % 1000 / 100));
    if (used < 0) used = 0;
    va_list args;
    va_start(args, format);
    _vsnprintf(slot + used, EVENT_CHARS - used, format, args);
    va_end(args);
    slot[EVENT_CHARS - 1] = 0;
    m.eventCount++;
    m.changed = true;
    LogLine(m, "event %s", slot + used);
}

uint32_t BudgetOf(const Manager &m, const Client &c) {
    return (uint32_t)((uint64_t)m.options.capacity * (uint32_t)c.threshold / 100u);
}

uint32_t ActiveClients(const Manager &m) {
    uint32_t n = 0;
    for (const Client &c : m.clients)
        if (c.used && (c.state == CLIENT_NAMED || c.state == CLIENT_ACTIVE)) n++;
    return n;
}

// Only clients still in the table's care: a window handle of one that has
// left may come back for a new client.
static Client *FindLive(Manager &m, HWND window) {
    if (!window) return nullptr;
    for (Client &c : m.clients)
        if (c.used && c.window == window && (c.state == CLIENT_NAMED || c.state == CLIENT_ACTIVE)) return &c;
    return nullptr;
}

// A free slot, else the one that left longest ago; none while all are live.
static Client *NewClient(Manager &m, HWND window, DWORD now) {
    Client *pick = nullptr;
    for (Client &c : m.clients) {
        if (!c.used) { pick = &c; break; }
        bool gone = c.state == CLIENT_STOPPED || c.state == CLIENT_VANISHED;
        if (gone && (!pick || now - c.leftTick > now - pick->leftTick)) pick = &c;
    }
    if (!pick) return nullptr;
    memset(pick, 0, sizeof *pick);
    pick->used = true;
    pick->window = window;
    pick->state = CLIENT_NAMED;
    pick->joinTick = now;
    strcpy(pick->name, "(unnamed)");
    return pick;
}

// Names come from other processes: keep printable characters only, so that
// a name can't break the table or the summary lines.
static void CopyName(char *out, const uint8_t *data, uint32_t size) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < size && data[i] && n + 1 < MAX_NAME; i++)
        out[n++] = (data[i] > ' ' && data[i] < 0x7F) ? (char)data[i] : '_';
    out[n] = 0;
    if (n == 0) strcpy(out, "(unnamed)");
}

static bool ReadU32(const COPYDATASTRUCT *cds, uint32_t *value) {
    if (cds->cbData != 4 || !cds->lpData) return false;
    memcpy(value, cds->lpData, 4);
    return true;
}

static void Leave(Manager &m, Client &c, ClientState state, DWORD now) {
    c.state = state;
    c.leftTick = now;
    c.cancelDue = false;
    m.changed = true;
}

static void OnStart(Manager &m, HWND sender, const StartRecord &start, DWORD now) {
    HWND window = (HWND)(uintptr_t)start.window;
    // The name came just before, from the same sender; its entry becomes this client.
    Client *c = FindLive(m, sender);
    if (!c) c = FindLive(m, window);
    if (!c) c = NewClient(m, window, now);
    if (!c) {
        m.unmatched++;
        LogLine(m, "table full: client 0x%08lx not taken", (unsigned long)start.window);
        return;
    }
    if (c->state == CLIENT_NAMED) m.clientsSeen++;
    c->window = window;
    c->state = CLIENT_ACTIVE;
    c->threshold = start.threshold;
    c->sampleInterval = start.sampleInterval;
    c->joinTick = now;
    c->haveBase = false;
    c->nextQueryTick = now; // a first total at once, so the first rate comes one interval later
    m.changed = true;
    AddEvent(m, "%s joined (window 0x%08lx, threshold %ld%%, budget %lu B/s, every %ld s)", c->name,
             (unsigned long)start.window, (long)start.threshold, (unsigned long)BudgetOf(m, *c),
             (long)start.sampleInterval);
}

static void OnReport(Manager &m, Client &c, uint32_t total, DWORD now) {
    c.total = total;
    c.haveTotal = true;
    m.changed = true;
    // Queries that the client answered together can bring reports close
    // together; a rate over a few milliseconds would be noise.
    if (c.haveBase && now - c.baseTick < 250) return;
    if (c.haveBase) {
        uint32_t delta = total - c.baseTotal; // totals wrap modulo 2^32
        c.rate = (uint32_t)((uint64_t)delta * 1000u / (now - c.baseTick));
        c.haveRate = true;
        if (c.rate > BudgetOf(m, c) && c.runningCount > 0) {
            if (++c.overSamples >= OVER_BUDGET_SAMPLES) {
                c.overSamples = 0; // the next order needs fresh evidence
                c.cancelDue = true;
            }
        } else {
            c.overSamples = 0;
        }
    }
    c.baseTotal = total;
    c.baseTick = now;
    c.haveBase = true;
}

static void RemoveRunning(Client &c, uint32_t id) {
    uint32_t kept = c.runningCount < MAX_RUNNING ? c.runningCount : MAX_RUNNING;
    for (uint32_t i = 0; i < kept; i++) {
        if (c.running[i] != id) continue;
        memmove(&c.running[i], &c.running[i + 1], (kept - i - 1) * sizeof c.running[0]);
        c.runningCount--;
        return;
    }
    // Not among the kept ids: either one past the table, or never seen begin.
    if (c.runningCount > MAX_RUNNING) c.runningCount--;
}

void HandleCopyData(Manager &m, HWND sender, const COPYDATASTRUCT *cds, DWORD now) {
    if (!cds) {
        m.malformed++;
        LogLine(m, "in  malformed: WM_COPYDATA without data from 0x%08lx", (unsigned long)(uintptr_t)sender);
        return;
    }
    uint32_t code = (uint32_t)cds->dwData;
    Client *c = FindLive(m, sender);
    const char *who = c ? c->name : "?";
    if (cds->cbData && !cds->lpData) {
        m.malformed++;
        LogLine(m, "in  malformed: %s size %lu without data from %s", CodeName(code), (unsigned long)cds->cbData, who);
        return;
    }
    uint32_t value = 0;
    switch (code) {
    case MSG_CLIENT_NAME: {
        // A name belongs before MSG_START; a client already under way keeps its own.
        if (c && c->state == CLIENT_ACTIVE) {
            m.unmatched++;
            LogLine(m, "in  MSG_CLIENT_NAME from %s, which has started already", c->name);
            return;
        }
        if (!c) c = NewClient(m, sender, now);
        if (!c) { m.unmatched++; return; }
        CopyName(c->name, (const uint8_t *)cds->lpData, cds->cbData);
        LogLine(m, "in  MSG_CLIENT_NAME client=%s window=0x%08lx size=%lu", c->name,
                (unsigned long)(uintptr_t)sender, (unsigned long)cds->cbData);
        return;
    }
    case MSG_START: {
        if (cds->cbData != sizeof(StartRecord)) break;
        StartRecord start;
        memcpy(&start, cds->lpData, sizeof start);
        LogLine(m, "in  MSG_START window=0x%08lx threshold=%ld interval=%ld", (unsigned long)start.window,
                (long)start.threshold, (long)start.sampleInterval);
        OnStart(m, sender, start, now);
        return;
    }
    case MSG_STOP:
    case MSG_OP_BEGIN:
    case MSG_OP_END:
    case MSG_SET_THRESHOLD:
    case MSG_SET_INTERVAL:
    case MSG_BYTES_REPORT: {
        if (!ReadU32(cds, &value)) break;
        const char *label = code == MSG_OP_BEGIN || code == MSG_OP_END           ? "id"
                            : code == MSG_STOP || code == MSG_BYTES_REPORT ? "total"
                                                                           : "value";
        LogLine(m, "in  %s client=%s %s=%lu", CodeName(code), who, label, (unsigned long)value);
        if (!c || c->state != CLIENT_ACTIVE) {
            m.unmatched++;
            return;
        }
        if (code == MSG_STOP) {
            c->total = value;
            c->haveTotal = true;
            c->runningCount = 0;
            Leave(m, *c, CLIENT_STOPPED, now);
            AddEvent(m, "%s stopped, %lu bytes in all", c->name, (unsigned long)value);
        } else if (code == MSG_OP_BEGIN) {
            if (c->runningCount < MAX_RUNNING) c->running[c->runningCount] = value;
            c->runningCount++;
            c->opsBegun++;
            m.changed = true;
        } else if (code == MSG_OP_END) {
            uint32_t before = c->runningCount;
            if (before) RemoveRunning(*c, value);
            if (c->runningCount == before) m.unmatched++;
            c->opsEnded++;
            m.changed = true;
        } else if (code == MSG_SET_THRESHOLD) {
            c->threshold = (int32_t)value;
            AddEvent(m, "%s threshold now %ld%%", c->name, (long)c->threshold);
        } else if (code == MSG_SET_INTERVAL) {
            c->sampleInterval = (int32_t)value;
            m.changed = true;
        } else {
            OnReport(m, *c, value, now);
        }
        return;
    }
    default:
        m.unknownCodes++;
        LogLine(m, "in  unknown code 0x%lx size %lu from %s", (unsigned long)code, (unsigned long)cds->cbData, who);
        return;
    }
    m.malformed++;
    LogLine(m, "in  malformed: %s with %lu bytes from %s", CodeName(code), (unsigned long)cds->cbData, who);
}

// Intervals outside what a client may announce would either flood it or
// starve the rate; clamp them for scheduling only.
static DWORD IntervalMs(const Client &c) {
    int32_t s = c.sampleInterval;
    if (s < 1) s = 1;
    if (s > 60) s = 60;
    return (DWORD)s * 1000u;
}

uint32_t ServiceClients(Manager &m, DWORD now, Request *out, uint32_t max) {
    uint32_t n = 0;
    for (Client &c : m.clients) {
        if (!c.used || c.state == CLIENT_STOPPED || c.state == CLIENT_VANISHED) continue;
        if (!IsWindow(c.window)) {
            Leave(m, c, CLIENT_VANISHED, now);
            AddEvent(m, "%s vanished (its window is gone), %lu bytes seen", c.name, (unsigned long)c.total);
            continue;
        }
        if (c.state != CLIENT_ACTIVE) continue;
        if (c.cancelDue && n < max) {
            c.cancelDue = false;
            c.cancelsSent++;
            out[n++] = Request{c.window, MSG_CANCEL_NEWEST};
            AddEvent(m, "cancel newest of %s: %lu B/s over budget %lu B/s", c.name, (unsigned long)c.rate,
                     (unsigned long)BudgetOf(m, c));
        }
        if ((int32_t)(now - c.nextQueryTick) >= 0 && n < max) {
            c.nextQueryTick = now + IntervalMs(c);
            out[n++] = Request{c.window, MSG_BYTES_QUERY};
        }
    }
    return n;
}
