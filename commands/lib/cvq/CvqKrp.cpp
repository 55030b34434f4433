// cvq -w (see CvqKrp.h).
#include "commands/lib/cvq/CvqKrp.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryKrpStat.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"

namespace {

// Asks execution daemons for the CPU and memory figures of steps and prints them per host. One
// path asks a single host about the listed step; the other walks the jobs of a prepared query and
// asks each named machine of their running steps. In both, the code returned beside the answer
// selects between figures, a plain notice and an error. Receive errors also set the program's exit
// code through set_rc, and each path deletes the figures query it created.
void no_job_status() {
    dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", cmdName);
}

// The host comes from the message catalogue without a line end; the plain ":\n" that follows
// finishes the line.
void host_line(const char *host) {
    dprintfx(CMD_MSG, 14, 419, "%1$s", host);
    dprintfx(CMD_PLAIN, ":\n");
}

void not_enforced(const char *host) {
    host_line(host);
    dprintfx(CMD_MSG, 14, 453, "\tConsumable Resources are not being enforced.\n");
}

void not_running(const char *host, const char *step) {
    host_line(host);
    dprintfx(CMD_MSG, 14, 454, "\tStep %1$s is not currently running.\n", step);
}

void step_line(const char *step) { dprintfx(CMD_MSG, 14, 455, "===== Job Step %1$s =====\n", step); }

// The query's own error, if it has one, is explained first, and the general message naming the
// daemon and host follows. It must run before the query is deleted, since it reads lastError from
// it.
void receive_error(CvQueryKrpStat *q, const char *host) {
    if (q && q->lastError()) cv_error(q->lastError(), 1);
    dprintfx(CMD_MSG, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             cmdName, "Corv_startd", host);
}

// The constructor reports failure by throwing a CvError pointer. It is explained and deleted here,
// so callers have only a null result to test.
CvQueryKrpStat *new_krp_query() {
    try {
        return new CvQueryKrpStat();
    } catch (CvError *e) {
        e->explain(1);
        delete e;
        return nullptr;
    }
}

}  // namespace

// Returns -1 and prints nothing for a null record, otherwise 0. A null host is printed as an empty
// name.
int DisplayKrpStatInfo(char *host, KrpStat *k) {
    if (!k) return -1;
    host_line(host ? host : "");
    dprintfx(CMD_MSG, 14, 456, "\tResource: CPU\n");
    dprintfx(CMD_MSG, 14, 457, "\t\tsnapshot: %1$d\n", k->cpu_snapshot);
    dprintfx(CMD_MSG, 14, 458, "\t\ttotal: %1$lld\n", static_cast<long long>(k->cpu_total));
    dprintfx(CMD_MSG, 14, 459, "\tResource: Real Memory\n");
    dprintfx(CMD_MSG, 14, 457, "\t\tsnapshot: %1$d\n", k->real_memory_snapshot);
    dprintfx(CMD_MSG, 14, 460, "\t\thigh water: %1$lld\n", static_cast<long long>(k->real_memory_high_water));
    dprintfx(CMD_MSG, 14, 813, "\tResource: Virtual Memory\n");
    // Virtual memory has its own snapshot message because its figure is printed as a 64-bit %lld,
    // while message 457 takes an int. The two cannot be exchanged.
    dprintfx(CMD_MSG, 14, 814, "\t\tsnapshot: %1$lld\n", static_cast<long long>(k->virtual_memory_snapshot));
    dprintfx(CMD_MSG, 14, 460, "\t\thigh water: %1$lld\n",
             static_cast<long long>(k->virtual_memory_high_water));
    dprintfx(CMD_MSG, 14, 816, "\tResource: Large Page Memory\n");
    dprintfx(CMD_MSG, 14, 457, "\t\tsnapshot: %1$d\n", k->large_page_snapshot);
    return 0;
}

// The whole steps array goes into the request, but only the first host is asked and only the first
// step is named in the output. Returns -1 when no query can be made or the receive fails.
int ProcessKrpStat(char **hosts, char **steps) {
    CvQueryKrpStat *q = new_krp_query();
    if (!q) return -1;
    const char *host = hosts && hosts[0] ? hosts[0] : "";
    const char *step = steps && steps[0] ? steps[0] : "";
    q->setRequest(CvQuery::QUERY_STEPID, steps, 0, 0);
    int count = 0, err = 0;
    KrpStat *k = q->getObjs(CV_DAEMON_STARTD, host, &count, &err);
    int rc = 0;
    if (k) {
        // With an answer in hand, err says what kind of answer it is, not that the call failed.
        // Only FIGURES leads to the display.
        if (count == 0 && err == CvQuery::NOTHING_TO_REPORT) {
            no_job_status();
        } else if (err == CvQueryKrpStat::NOT_ENFORCED) {
            not_enforced(host);
        } else if (err == CvQueryKrpStat::NOT_RUNNING) {
            not_running(host, step);
        } else if (err == CvQueryKrpStat::FIGURES) {
            step_line(step);
            rc = DisplayKrpStatInfo(const_cast<char *>(host), k);
        }
    } else if (err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
        receive_error(q, host);
        set_rc(1);
        rc = -1;
    } else {
        no_job_status();
    }
    delete q;
    return rc;
}

// Uses two queries at once: the caller's, which delivers the jobs, and its own for the figures. A
// failed job query still returns 0, and only set_rc(1) records the failure.
int ProcessJobsForKrpStat(CvQueryJobs *query) {
    if (!query) {
        set_rc(1);
        return -1;
    }
    CvQueryKrpStat *k = new_krp_query();
    if (!k) return -1;
    int count = 0, err = 0;
    Job *job = query->getObjs(CV_DAEMON_CM, nullptr, &count, &err);
    if (!job) {
        if (err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
            if (query->lastError()) cv_error(query->lastError(), 1);
            dprintfx(
                CMD_MSG, 15, 112,
                "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                cmdName, "Corv_negotiator", activeCM ? activeCM : "");
            set_rc(1);
        } else {
            no_job_status();
        }
        delete k;
        return 0;
    }
    bool running = false;
    for (; job; job = query->nextObj()) {
        _cvq_job *rec = Create_CVQ_JOB(job);
        for (int i = 0; rec && i < rec->step_count; ++i) {
            _cvq_step *s = rec->steps[i];
            if (!s || s->state != Step::RUNNING) continue;
            // Set as soon as a running step is seen, whatever its machines answer later, so the
            // closing "no job status" message appears only when no step was running.
            running = true;
            string id;
            id.sprintf("%s.%d.%d", s->host ? s->host : "", s->job_number, s->step_number);
            // The request takes a null-terminated array of writable strings, hence the copy. One
            // request serves all machines of the step.
            char *copy = strdup(id.chars());
            if (!copy) OutOfMemory();
            step_line(copy);
            char *list[2] = {copy, nullptr};
            k->setRequest(CvQuery::QUERY_STEPID, list, 0, 0);
            for (int m = 0; s->machines && m < s->machine_count; ++m) {
                if (!s->machines[m] || !s->machines[m]->name) continue;
                const char *machine = s->machines[m]->name;
                int n = 0, e = 0;
                KrpStat *answer = k->getObjs(CV_DAEMON_STARTD, machine, &n, &e);
                if (answer && e == CvQueryKrpStat::FIGURES) {
                    DisplayKrpStatInfo(const_cast<char *>(machine), answer);
                } else if (answer && e == CvQueryKrpStat::NOT_ENFORCED) {
                    not_enforced(machine);
                } else if (answer && e == CvQueryKrpStat::NOT_RUNNING) {
                    // The step left the machine between the two answers.
                    not_running(machine, copy);
                } else if (!answer && n == 0 && e == CvQuery::NOTHING_TO_REPORT) {
                    no_job_status();
                } else {
                    receive_error(k, machine);
                    set_rc(1);
                }
                // The answer is released before the next machine is asked; its figures have been
                // printed by now.
                k->freeObjs();
            }
            // The request is cleared while the step id it was set from is still allocated. Keep
            // the free after it.
            k->clearRequest();
            free(copy);
        }
        if (rec) {
            // Free_CVQ_JOB comes first because it needs the record; the record's own memory is
            // then freed separately.
            Free_CVQ_JOB(rec);
            free(rec);
        }
    }
    if (!running) no_job_status();
    delete k;
    return 0;
}
