// Events: the latest kept for the console's table, each one in the log and
// the recording, and printed as it happens when the output is plain. A
// sender can repeat some at will; those are summed per second.
#include "manager.h"

#include <stdarg.h>
#include <string.h>

#include "record.h"

void AddEvent(Manager &m, const char *format, ...)
{
    char *slot = m.events[m.eventCount % MAX_EVENTS];
    // Seconds since the start, the time base of the table, the CSV and the
    // picture; the log keeps the date and the clock.
    DWORD ms = GetTickCount() - m.startTick;
    int used = _snprintf(slot, EVENT_CHARS, "%5lu.%lus ", (ms / 1000), (ms % 1000 / 100));
    if (used < 0)
        used = 0;
    va_list args;
    va_start(args, format);
    _vsnprintf(slot + used, EVENT_CHARS - used, format, args);
    va_end(args);
    slot[EVENT_CHARS - 1] = 0;
    m.eventCount++;
    m.changed = true;
    LogLine(m, "event %s", slot + used);
    if (m.recording)
        RecordEvent(*m.recording, GetTickCount(), slot + used);
    // Plain output prints each event as it happens, so none is lost between
    // two draws.
    if (m.display.out && !m.display.onConsole) {
        printf("manager: %s\n", slot);
        fflush(stdout);
    }
}

namespace {

// A sender can repeat some events at will (a start refused, a threshold
// set): the first of each second goes out, the rest of that second are
// summed into one line, so that a flood can't push the others off the
// screen or fill the files.
const char *QuietWhat(EventKind kind)
{
    switch (kind) {
    case EVENT_START_REFUSED:
        return "starts refused";
    case EVENT_THRESHOLD:
        return "threshold changes";
    case EVENT_MALFORMED_REPORT:
        return "malformed reports";
    case EVENT_PROCESS_FULL:
        return "starts refused";
    case EVENT_JOINED:
        return "clients joined";
    case EVENT_LEFT:
        return "clients left";
    }
    return "events";
}

void SayHeld(Manager &m, QuietEvent &q, DWORD now)
{
    if (q.held)
        AddEvent(m, "%lu more %s in the last second; latest: %s", static_cast<unsigned long>(q.held), QuietWhat(q.kind),
                 q.latest);
    q.held = 0;
    q.since = now;
}

} // namespace

void AddQuietEvent(Manager &m, EventKind kind, uintptr_t key, const char *format, ...)
{
    DWORD now = GetTickCount();
    char text[EVENT_CHARS];
    va_list args;
    va_start(args, format);
    _vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[sizeof text - 1] = 0;
    // A slot is free once its second has passed with nothing held.
    auto idle = [&](const QuietEvent &e) { return !e.used || (!e.held && now - e.since >= 1000); };
    QuietEvent *q = nullptr, *spare = nullptr, *oldest = nullptr;
    for (QuietEvent &e : m.quiet) {
        if (e.used && e.kind == kind && e.key == key)
            q = &e;
        if (!spare && idle(e))
            spare = &e;
        // The summed-together entries stay, one per kind, or two kinds
        // would push each other out at every message.
        if (e.key != MANY_SENDERS && (!oldest || now - e.since > now - oldest->since))
            oldest = &e;
    }
    // The sender is whatever wParam says: past the room, every new one is
    // summed under one key, or a flood naming a new sender each time would
    // make an event of each message.
    if (!q && !spare) {
        key = MANY_SENDERS;
        for (QuietEvent &e : m.quiet)
            if (e.used && e.kind == kind && e.key == key)
                q = &e;
    }
    if (!spare)
        spare = oldest;
    if (q && now - q->since < 1000) {
        q->held++;
        memcpy(q->latest, text, sizeof text);
        LogLine(m, "event (summed) %s", text);
        return;
    }
    if (!q) {
        if (spare->used)
            SayHeld(m, *spare, now);
        q = spare;
        *q = QuietEvent{true, kind, key, now, 0, ""};
    } else {
        SayHeld(m, *q, now);
    }
    q->since = now;
    AddEvent(m, "%s", text);
}

void FlushQuietEvents(Manager &m, DWORD now, bool all)
{
    for (QuietEvent &q : m.quiet)
        if (q.used && q.held && (all || now - q.since >= 1000))
            SayHeld(m, q, now);
}
