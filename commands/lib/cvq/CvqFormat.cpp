// The long listing's formatters (see CvqLong.h).
#include <arpa/inet.h>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvq/CvqLong.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"

// Builds the text of the long listing's adapter, task, requirement, usage and time fields. An
// adapter record is first flattened into a view, the view becomes one parenthesised text, and the
// list and task formatters join those texts with commas. Missing records give empty text instead
// of an error, so callers can pass null. The usage blocks differ: they are printed at once,
// through message tables whose order must match the order in which the values are laid out.
string FormatAdapterView(const CvqAdapterView &a) {
    string s = a.name;
    s += "(";
    s += a.protocol;
    s += ",";
    s += a.mode != 0 ? "IP" : "US";
    s += ",";
    string n;
    if (a.mode != 0)
        n = "-1";
    else
        n.sprintf("%d", a.window);
    s += n;
    s += ",";
    s += a.exclusive == 1 ? "Not Shared" : "Shared";
    s += ",";
    // These two type codes show their memory as rCxt blocks; other types show whole megabytes. The
    // shift by 20 rounds down, so 16777216 bytes print as 16M and 1048575 as 0M.
    if (a.type_code == 94 || a.type_code == 145)
        n.sprintf("%lld rCxt Blks", static_cast<long long>(a.rcxt_blocks));
    else
        n.sprintf("%lluM", static_cast<unsigned long long>(static_cast<uint64_t>(a.memory) >> 20));
    s += n;
    if (a.type_code == 145) {
        n.sprintf(",%lld", static_cast<long long>(a.extra));
        s += n;
    }
    if (a.vip.length() > 0) {
        s += ",VIP=";
        s += a.vip;
    }
    s += ")";
    // A text of 128 characters stays whole. A longer one keeps its first 123 and gets "...)", 127
    // in all, so the parenthesis is still closed.
    if (s.length() > 128) {
        string cut(s.chars(), 123);
        cut += "...)";
        return cut;
    }
    return s;
}

// Without a usage record there is nothing to show, and the result is empty text. The name comes
// from the adapter object when there is one, else from the name stored in the usage.
string FormatAdapterRecord(_cvq_adapter *adapter) {
    if (!adapter || !adapter->usage) return string();
    CvqAdapterView v;
    CvAdapterUsage *u = adapter->usage;
    v.name = adapter->adapter ? adapter->adapter->adapterName() : u->_adapter_name;
    v.protocol = u->_protocol;
    // Any mode other than MODE_US counts as IP here, and FormatAdapterView then prints window -1
    // instead of the window id.
    v.mode = u->_mode == AdapterReq::MODE_US ? 0 : 1;
    v.window = u->_window_id;
    v.exclusive = u->_exclusive == 1 ? 1 : 0;
    v.memory = u->_window_memory;
    // Type 145 is tested before 94, so an adapter that answers to both is shown as 145.
    v.type_code = adapter->adapter && adapter->adapter->isType(145)  ? 145
                  : adapter->adapter && adapter->adapter->isType(94) ? 94
                                                                     : 0;
    return FormatAdapterView(v);
}

// Replaces what out held, unlike FormatCpuList, which appends. A null record still takes its place
// between the commas, so positions in the text match positions in the array.
void FormatAdapterList(_cvq_adapter **adapters, int count, string &out) {
    out = "";
    for (int i = 0; adapters && i < count; ++i) {
        if (i) out += ",";
        out += FormatAdapterRecord(adapters[i]);
    }
}

// Puts a comma before the first entry too, because the text continues what out already holds: the
// entries a and b turn "n1:2" into "n1:2,a,b".
void FormatCpuList(_cvq_task_cpu **cpus, int count, string &out) {
    for (int i = 0; cpus && i < count; ++i) {
        out += ",";
        if (cpus[i] && cpus[i]->text) out += cpus[i]->text;
    }
}

// The parts run host, task id, adapters, CPUs. Task 2 on machine n1.site without adapters or CPUs
// gives "n1:2"; the first adapter follows a colon and later ones a comma. A missing or empty
// machine name is written as "null".
string FormatTaskInstance(_cvq_task_inst *instance) {
    string s;
    if (!instance) return s;
    if (instance->machine && instance->machine->name && *instance->machine->name) {
        const char *name = instance->machine->name;
        // The short name is the name up to its first "."; an address
        // (a machine known by its IPv4 address) has no domain to drop.
        struct in_addr address;
        const char *dot = inet_pton(AF_INET, name, &address) == 1 ? nullptr : strchr(name, '.');
        string host(name, dot ? static_cast<int>(dot - name) : static_cast<int>(strlen(name)));
        // A short name over 48 characters becomes its first 47 and a "-", so the host part never
        // exceeds 48 and the dash shows that it was cut.
        if (host.length() > 48) {
            string cut(host.chars(), 47);
            cut += "-";
            host = cut;
        }
        s = host;
    } else {
        s = "null";
    }
    string id;
    id.sprintf(":%d", instance->task_id);
    s += id;
    for (int i = 0; instance->adapters && i < instance->adapter_count; ++i) {
        s += i == 0 ? ":" : ",";
        s += FormatAdapterRecord(instance->adapters[i]);
    }
    if (instance->cpus) FormatCpuList(instance->cpus, instance->cpu_count, s);
    return s;
}

namespace {

// One adapter requirement as the job command file's network statement
// names it: (protocol,network,sharing,mode,instances).
string format_req(const AdapterReq &r) {
    // A requirement without a network name leaves that place empty but keeps its commas, so the
    // later fields stay in position.
    string s;
    s.sprintf("(%s,%s,%s,%s,instances=%d)", r.protocol().chars(), r.networkName() ? r.networkName() : "",
              r.exclusive() ? "not_shared" : "shared", r.mode() == AdapterReq::MODE_US ? "US" : "IP",
              r.instances());
    return s;
}

}  // namespace

string FormatAdapterReqList(_cvq_adapter_req **reqs, int count) {
    string s;
    if (!reqs || count <= 0) return s;
    for (int i = 0; i < count; ++i) {
        if (i) s += ",";
        if (reqs[i] && reqs[i]->req) s += format_req(*reqs[i]->req);
    }
    // The first 1019 characters at most are kept before "...)" is added, so the result never
    // exceeds 1023.
    if (s.length() > 1018) {
        string cut(s.chars(), 1019);
        cut += "...)";
        return cut;
    }
    return s;
}

// One carry is enough only while both microsecond parts are below 1000000, as their sum then stays
// below two seconds. For example 1 s 700000 plus 2 s 600000 adds up to 3 s 1300000 and is carried
// to 4 s 300000.
void cvq_total_time(int64_t user_sec, int64_t user_usec, int64_t sys_sec, int64_t sys_usec, int64_t &sec,
                    int64_t &usec) {
    sec = user_sec + sys_sec;
    usec = user_usec + sys_usec;
    if (usec >= 1000000) {
        usec -= 1000000;
        sec += 1;
    }
}

namespace {

// The lines of one usage block: user, system and total time, then the 14
// counters in the record's order.
const CmdMsg kStarterLines[17] = {
    {CV_CAT(14, 515, "  Starter User Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 516, "Starter System Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 517, " Starter Total Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 466, "     Starter maxrss: %1$lld\n")},
    {CV_CAT(14, 467, "      Starter ixrss: %1$lld\n")},
    {CV_CAT(14, 468, "      Starter idrss: %1$lld\n")},
    {CV_CAT(14, 469, "      Starter isrss: %1$lld\n")},
    {CV_CAT(14, 470, "     Starter minflt: %1$lld\n")},
    {CV_CAT(14, 471, "     Starter majflt: %1$lld\n")},
    {CV_CAT(14, 472, "      Starter nswap: %1$lld\n")},
    {CV_CAT(14, 473, "    Starter inblock: %1$lld\n")},
    {CV_CAT(14, 474, "    Starter oublock: %1$lld\n")},
    {CV_CAT(14, 475, "     Starter msgsnd: %1$lld\n")},
    {CV_CAT(14, 476, "     Starter msgrcv: %1$lld\n")},
    {CV_CAT(14, 477, "   Starter nsignals: %1$lld\n")},
    {CV_CAT(14, 478, "      Starter nvcsw: %1$lld\n")},
    {CV_CAT(14, 479, "     Starter nivcsw: %1$lld\n")},
};
// Same order as kStarterLines: entries 0 to 2 are the times and 3 to 16 the counters. usage_block
// picks messages by position alone, so a moved entry would label the wrong figure.
const CmdMsg kStepLines[17] = {
    {CV_CAT(14, 518, "     Step User Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 519, "   Step System Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 520, "    Step Total Time: %1$s.%2$6.6d\n")},
    {CV_CAT(14, 480, "        Step maxrss: %1$lld\n")},
    {CV_CAT(14, 481, "         Step ixrss: %1$lld\n")},
    {CV_CAT(14, 482, "         Step idrss: %1$lld\n")},
    {CV_CAT(14, 483, "         Step isrss: %1$lld\n")},
    {CV_CAT(14, 484, "        Step minflt: %1$lld\n")},
    {CV_CAT(14, 485, "        Step majflt: %1$lld\n")},
    {CV_CAT(14, 486, "         Step nswap: %1$lld\n")},
    {CV_CAT(14, 487, "       Step inblock: %1$lld\n")},
    {CV_CAT(14, 488, "       Step oublock: %1$lld\n")},
    {CV_CAT(14, 489, "        Step msgsnd: %1$lld\n")},
    {CV_CAT(14, 490, "        Step msgrcv: %1$lld\n")},
    {CV_CAT(14, 491, "      Step nsignals: %1$lld\n")},
    {CV_CAT(14, 492, "         Step nvcsw: %1$lld\n")},
    {CV_CAT(14, 493, "        Step nivcsw: %1$lld\n")},
};

// m must point to 17 messages in the order of the tables above. A null record prints nothing, not
// even zeros.
void usage_block(const rusage64 *u, const CmdMsg *m) {
    if (!u) return;
    int64_t sec = 0, usec = 0;
    cvq_total_time(u->utime_sec, u->utime_usec, u->stime_sec, u->stime_usec, sec, usec);
    const int64_t times[3][2] = {{u->utime_sec, u->utime_usec}, {u->stime_sec, u->stime_usec}, {sec, usec}};
    for (int i = 0; i < 3; ++i)
        dprintfx(CMD_MSG, m[i].set, m[i].number, m[i].text,
                 format_time(static_cast<double>(times[i][0])).chars(), static_cast<int>(times[i][1]));
    // This order is tied to the messages from index 3 on; a counter added or moved here needs the
    // same change in both tables.
    const int64_t counters[14] = {u->maxrss, u->ixrss,    u->idrss,   u->isrss,   u->minflt,
                                  u->majflt, u->nswap,    u->inblock, u->oublock, u->msgsnd,
                                  u->msgrcv, u->nsignals, u->nvcsw,   u->nivcsw};
    for (int i = 0; i < 14; ++i)
        dprintfx(CMD_MSG, m[3 + i].set, m[3 + i].number, m[3 + i].text, static_cast<long long>(counters[i]));
}

}  // namespace

void display_rusage_starter(rusage64 *u) { usage_block(u, kStarterLines); }

void display_rusage_step(rusage64 *u) { usage_block(u, kStepLines); }

// Gives empty text for a null pointer or a time that cannot be converted. The year is printed only
// when with_year is exactly 1; other nonzero values leave it out. The added 1 and 1900 are needed
// because struct tm counts months from 0 and years from 1900.
string CreateTimeString(time_t *when, int with_year) {
    string s;
    struct tm tm;
    if (!when || !localtime_r(when, &tm)) return s;
    if (with_year == 1)
        s.sprintf("%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min);
    else
        s.sprintf("%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return s;
}
