// The execution daemon's kernel-extension mail, its per-thread
// configuration error number, the existence test of energy management and
// its answer to a performance data request.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/PerfData.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace {

// The daemon's record of one thread: its configuration error number.
struct StartdSpecific {
    int value = -1;
    void cfgErrno(int v) { value = v; }
    int cfgErrno() const { return value; }
};

thread_local StartdSpecific t_specific;

// The running thread's record; a thread the thread layer cannot name is a
// fatal fault of the daemon.
StartdSpecific &specific(const char *fn) {
    if (Thread::current() == nullptr) {
        dprintfx(D_ALWAYS, " %s,could not find the running thread\n", fn);
        abort();
    }
    return t_specific;
}

}  // namespace

void Startd::KE_ErrorMail() {
    dprintfx(D_ALWAYS, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_STARTD, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    string body;
    body.sprintf(
        "A different version of the Kernel Extension was detected.  You will need to reboot the node,\"%s\", "
        "to get the correct Kernel Extension into effect.\n\n",
        _machine != nullptr ? _machine->name().chars() : "");
    mailAdministrators("Corvane KE Problem", body);
}

void Startd::cfgErrno(int value) {
    StartdSpecific &s = specific("void Startd::cfgErrno(int)");
    dprintfx(D_FULLDEBUG, "setting cfgErrno() to %d\n", value);
    s.cfgErrno(value);
}

int Startd::cfgErrno() { return specific("int Startd::cfgErrno()").cfgErrno(); }

int Startd::stat_file(const char *path) {
    struct stat st;
    const int rc = path ? stat(path, &st) : -1;
    if (rc == 0) return 1;
    const int e = path ? errno : ENOENT;
    if (e == ENOENT) {
        dprintfx(D_STARTD, "ENERGY: Can't find directory or file %s\n", path ? path : "");
        return 0;
    }
    dprintfx(D_STARTD, "ENERGY: stat for filepath failed, rc = %d, errno = %d\n", rc, e);
    return -1;
}

int Startd::performanceDataRequest(CvStream &stream) {
    StartdPerfData data;
    // The daemon's transactions: every peer machine counts on the process
    // counter unless the machine model keeps counters of its own.
    {
        Semaphore *sync = Machine::MachineSync;
        if (sync) sync->p();
        const TransActionCounter &c = TransActionCounter::processCounter();
        const int kinds[StartdPerfData::TX_COUNTS] = {
            TransActionCounter::CONNECTIONS, TransActionCounter::FAILED_CONNECTIONS,
            TransActionCounter::OUTBOUND,    TransActionCounter::FAILED_OUTBOUND,
            TransActionCounter::INBOUND,     TransActionCounter::FAILED_INBOUND};
        for (int i = 0; i < StartdPerfData::TX_COUNTS; ++i)
            data.txCounts[i] = static_cast<int>(c.getCount(kinds[i]));
        if (sync) sync->v();
    }
    const char *fn = "Startd::performanceDataRequest";
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", fn, count_lock.value());
    count_lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", fn, count_lock.value());
    for (int i = 0; i < StartdPerfData::JOB_COUNTERS; ++i) data.jobCounters[i] = _job_counters[i];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    count_lock.v();
    _starter_table.setCurrentJobCounts(data);
    stream.encode();
    if (!data.encode(stream)) return 0;
    return stream.endofrecord(true);
}
