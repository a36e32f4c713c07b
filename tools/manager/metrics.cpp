// The metrics: the manager's figures in Prometheus' text exposition format,
// as a node exporter's textfile collector reads them.
#include "manager.h"

#include <errno.h>

#include "record.h"

namespace {

// A label value as Prometheus' text format escapes it.
void LabelValue(FILE *to, const char *text)
{
    for (const char *p = text; *p; p++) {
        // A backslash or quote gets a backslash in front and is then written itself by the else
        // branch below: a"b becomes a\"b. A newline matches only the second test, so its own byte
        // never reaches the file, where it would end the sample line early.
        if (*p == '\\' || *p == '"')
            fputc('\\', to);
        if (*p == '\n')
            fputs("\\n", to);
        else
            fputc(*p, to);
    }
}

// Goes out once per family and before its samples. The help text is written unescaped, so it has
// to stay free of newlines and backslashes.
void Metric(FILE *to, const char *name, const char *type, const char *help)
{
    fprintf(to, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

} // namespace

// One family per figure, for a node exporter's textfile collector: it
// reads the file whole, so the figures of one moment are written aside
// and renamed over it.
bool WriteMetrics(const Manager &m, const char *path, DWORD now)
{
    char temp[MAX_PATH * 3 + 8];
    _snprintf(temp, sizeof temp, "%s.tmp", path);
    // _snprintf leaves the buffer unterminated when the text fills it, so the last byte is set by
    // hand. The 8 extra bytes hold ".tmp" and the terminator for a path of up to MAX_PATH * 3
    // bytes.
    temp[sizeof temp - 1] = 0;
    FILE *to = OpenPath(temp, "wb");
    if (!to) {
        NoteWriteFailure("metrics", path, errno);
        return false;
    }
    uint32_t slow = 0;
    for (const Client &c : m.clients)
        slow += c.used && c.state == CLIENT_ACTIVE && c.slow;
    struct Figure {
        const char *name;
        const char *type;
        const char *help;
        uint64_t value;
    };
    // The values are worked out here, before the first line is written. Unsigned subtraction keeps
    // the uptime right across one wrap of the tick: a start at 0xFFFFFF00 and a now of 0x100 give
    // 512 ms. The line counts as up until the library has answered once.
    const Figure figures[] = {
        {"kovmngr_up_seconds", "gauge", "Seconds since the manager started.", (now - m.startTick) / 1000u},
        {"kovmngr_clients", "gauge", "Clients in the table now.", ActiveClients(m)},
        {"kovmngr_clients_started_total", "counter", "Clients whose start was taken.", m.clientsSeen},
        {"kovmngr_line_speed_bytes_per_second", "gauge", "The line-rate library's latest speed.", m.capacity.lineBytes},
        {"kovmngr_line_up", "gauge", "1 while the line is up (or its state unknown).",
         m.capacity.lineKnown && !m.capacity.lineUp ? 0u : 1u},
        {"kovmngr_capacity_bytes_per_second", "gauge", "The capacity that the budgets share.", CapacityOf(m)},
        {"kovmngr_line_use_bytes_per_second", "gauge", "The clients' summed rates.", LineUse(m)},
        {"kovmngr_malformed_messages_total", "counter", "Messages and reports thrown out as malformed.", m.malformed},
        {"kovmngr_refused_messages_total", "counter", "Starts, names and capacities refused.", m.refused},
        {"kovmngr_unmatched_messages_total", "counter", "Messages for no client or no query.", m.unmatched},
        {"kovmngr_slow_clients", "gauge", "Clients shown slow now.", slow},
        {"kovmngr_slow_total", "counter", "Times a client was found slow.", m.slowTotal},
        {"kovmngr_vanished_clients_total", "counter", "Clients whose window went without a stop.", m.vanishedTotal},
    };
    for (const Figure &f : figures) {
        Metric(to, f.name, f.type, f.help);
        fprintf(to, "%s %llu\n", f.name, static_cast<unsigned long long>(f.value));
    }
    // The moment of these figures on the CSV's clock (its seconds column).
    Metric(to, "kovmngr_figures_time_seconds", "gauge", "Seconds since the start at which these figures held.");
    // The padding to three digits matters: 5007 ms is written as 5.007, where a plain %lu would
    // give 5.7.
    fprintf(to, "kovmngr_figures_time_seconds %lu.%03lu\n", ((now - m.startTick) / 1000), ((now - m.startTick) % 1000));
    struct PerClient {
        const char *name;
        const char *type;
        const char *help;
    };
    // The position in this table picks the value in the chain on k below, so an entry added or
    // moved here needs the same change there.
    const PerClient perClient[] = {
        {"kovmngr_client_rate_bytes_per_second", "gauge", "The client's latest rate."},
        {"kovmngr_client_budget_bytes_per_second", "gauge", "The client's budget."},
        {"kovmngr_client_bytes", "gauge", "The client's latest byte total."},
        {"kovmngr_client_cuts_total", "counter", "Cut orders sent to the client."},
        {"kovmngr_client_operations", "gauge", "The client's running operations."},
    };
    // Families are the outer loop because the text format wants the samples of one family together
    // under their header. With no active client the headers still go out, without samples.
    for (uint32_t k = 0; k < sizeof perClient / sizeof perClient[0]; k++) {
        Metric(to, perClient[k].name, perClient[k].type, perClient[k].help);
        for (uint32_t i = 0; i < MAX_CLIENTS; i++) {
            const Client &c = m.clients[i];
            if (!c.used || c.state != CLIENT_ACTIVE)
                continue;
            // The CSV's client id when there is a recording, else the row.
            unsigned long id =
                c.series < NOT_DRAWN - 1 ? static_cast<unsigned long>(c.series) + 1 : static_cast<unsigned long>(i) + 1;
            // Two clients may announce the same name; client_id keeps their label sets apart,
            // since two samples with equal name and labels would be duplicates.
            fprintf(to, "%s{client=\"", perClient[k].name);
            LabelValue(to, c.name);
            uint64_t v = k == 0   ? (c.haveRate ? c.rate : 0)
                         : k == 1 ? BudgetOf(m, c)
                         : k == 2 ? c.total
                         : k == 3 ? c.cancelsSent
                                  : RunningOf(c);
            fprintf(to, "\",client_id=\"%lu\"} %llu\n", id, static_cast<unsigned long long>(v));
        }
    }
    // The flush pushes out what stdio still buffers, so a full disk shows up here, while ferror
    // reports a write that failed earlier.
    bool written = fflush(to) == 0 && !ferror(to);
    // Saved now because fclose and the calls after it may change errno.
    int error = errno;
    // fclose stands first so that it runs even after a failed write; the temporary file has to be
    // closed before it is renamed.
    written = fclose(to) == 0 && written;
    // The move is tried only for a complete file, so after a failed write the previous figures
    // stay at path.
    if (!written || !MovePath(temp, path)) {
        NoteWriteFailure("metrics", path, written ? EACCES : error);
        DeletePath(temp);
        return false;
    }
    return true;
}
