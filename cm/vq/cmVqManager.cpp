// The machine-line manager (see cmVq.h): building, refreshing and wiping a
// machine model from the control system, the control system's jobs, the
// base-partition drain file and the machine's job counters.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Step.h"
#include "cvapi/api/HostList.h"

cmVqManager::cmVqManager() {}

// Returns 0, VQ_NOT_SUPPORTED, VQ_LOAD_FAILED, VQ_FAILURE or the code of the init or update step
// that failed. One snapshot from rm_get_VQ_p() serves the whole call, including a wipe and
// rebuild, and is freed at the single exit below.
int cmVqManager::loadResources(cmVqMachine *machine, int mode) {
    dprintfx(D_FULLDEBUG, "VQ: cmVqManager::loadResources() start\n");
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->vq_enabled()) {
        dprintfx(D_FULLDEBUG,
                 "VQ: cmVqManager::loadResources() - exiting since vqSupported() returns false\n");
        return VQ_NOT_SUPPORTED;
    }
    if (!cl->vq_active()) {
        dprintfx(D_FULLDEBUG, "VQ: cmVqManager::loadResources() - VelQuon is not active\n");
        if (VqManager::initializeVq(machine) != 0) return VQ_LOAD_FAILED;
        dprintfx(D_FULLDEBUG, "VQ: cmVqManager::loadResources() - successfully loaded VelQuon libraries\n");
    }
    rm_VQ *handle = nullptr;
    int rc = rm_get_VQ_p(&handle);
    if (rc != 0 || !handle) {
        dprintfx(D_ALWAYS, "VQ: ERROR - rm_get_VQ failed (rc=%d)\n", rc);
        // An error code can come with a handle, so the handle is tested by itself and released
        // before the call gives up.
        if (handle) free_VQ(handle);
        VqManager::deactivateVq();
        return VQ_FAILURE;
    }
    dprintfx(D_NEGOTIATE,
             "VQ: CONTROL-SYSTEM API - read of VQ data from DB completed. Now populating CM data.\n");
    int result;
    // A filled model is only updated; an empty one goes through initResources(), which runs the
    // update itself.
    if (machine->initialized) {
        result = updateResources(handle, machine, mode);
        if (result == VQ_MUST_REINIT) {
            dprintfx(D_ALWAYS,
                     "VQ: cmVqManager::loadResources() - resources have changed. Must wipe old info and "
                     "re-init!\n");
            // The wipe has to come before the second init, which fills the model from nothing.
            // This is tried once: should the rebuild also end in VQ_MUST_REINIT, that code goes
            // back to the caller.
            wipeResources(machine);
            // The snapshot's lists are read again from their first elements.
            result = initResources(handle, machine, mode);
        }
    } else {
        dprintfx(D_NEGOTIATE,
                 "VQ: cmVqManager::loadResources() - resources not initialized; invoking initResources()\n");
        result = initResources(handle, machine, mode);
    }
    // A failed free overrides the result, so the caller gets VQ_FAILURE even when the model was
    // filled without error.
    if (free_VQ(handle) != 0) return VQ_FAILURE;
    if (result == 0) dprintfx(D_FULLDEBUG, "VQ: cmVqManager::loadResources() - end successfully\n");
    return result;
}

int cmVqManager::initResources(rm_VQ *handle, cmVqMachine *machine, int mode) {
    dprintfx(D_ALWAYS, "VQ: cmVqManager::initResources() - starting initialization of VQ resources\n");
    const char *ip = getenv("ZOVA_SERVER_IP");
    dprintfx(D_FULLDEBUG, "VQ: ZOVA_SERVER_IP=%s\n", ip ? ip : "<NULL>");
    int rc = machine->initResources(handle, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR initializing VQ Machine resources (rc=%d)\n", rc);
        return rc;
    }
    // The first step is followed by an update from the same snapshot, so a new model is complete
    // after one call. When the first step fails, the update is not run on a half-built model.
    rc = updateResources(handle, machine, mode);
    if (rc == 0)
        dprintfx(
            D_ALWAYS,
            "VQ: cmVqManager::initResources() - initialization of VQ resources completed successfully\n");
    return rc;
}

int cmVqManager::updateResources(rm_VQ *handle, cmVqMachine *machine, int mode) {
    dprintfx(D_FULLDEBUG, "VQ: cmVqManager::updateResources() - start\n");
    int rc = machine->updateResources(handle, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR updating VQ Machine resources (rc=%d)\n", rc);
        return rc;
    }
    dprintfx(D_FULLDEBUG, "VQ: cmVqManager::updateResources() - end successfully\n");
    return 0;
}

int cmVqManager::wipeResources(cmVqMachine *machine) {
    dprintfx(D_ALWAYS, "VQ: %s: wipeResources() start\n", __PRETTY_FUNCTION__);
    machine->wipeResources();
    dprintfx(D_ALWAYS, "VQ: %s: wipeResources() end\n", __PRETTY_FUNCTION__);
    return 0;
}

int cmVqManager::free_VQ(rm_VQ *handle) {
    int rc = rm_free_VQ_p(handle);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - rm_free_VQ failed (rc=%d)\n", rc);
        return 1;
    }
    return 0;
}

// The machine's lists hold base class pointers. The casts are not checked at run time, so whatever
// fills these lists must put cmVq objects in them.
void cmVqManager::cleanPartitionData(cmVqMachine *machine) {
    for (VqBP *b : machine->bps) static_cast<cmVqBP *>(b)->cleanPartitionData();
    for (VqSwitch *s : machine->switches) static_cast<cmVqSwitch *>(s)->cleanPartitionData();
    for (VqWire *w : machine->wires) static_cast<cmVqWire *>(w)->cleanPartitionData();
}

void cmVqManager::setupPartitionData(cmVqPartitionManager *partitionManager) {
    if (partitionManager) partitionManager->setupPartitionData(this);
}

// Answers from the map that the last successful loadJobs() built; jobs that were idle, terminated
// or in error at that time are not in it.
const string *cmVqManager::partitionToJob(const string &partitionId) {
    return partitionToJobId.lookup(partitionId);
}

// Fills two maps from all jobs, and for the jobs named in jobIds also the arrays dbJobIds and
// states, which run parallel to it: a match at jobIds[2] writes element 2 of both. An id that the
// control system does not list leaves its elements as the caller set them.
int cmVqManager::loadJobs(const Vector<string> &jobIds, Vector<int> &dbJobIds, Vector<int> &states) {
    rm_job_list *list = nullptr;
    if (rm_get_jobs_p(0xfff, &list) != 0 || !list) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
                 __PRETTY_FUNCTION__);
        return 1;
    }
    // Cleared only once the job list is in hand, so a failed query keeps the previous maps. A
    // failure further down leaves them with the jobs read up to that point.
    jobIdToDbJobId.clear();
    partitionToJobId.clear();
    int n = 0;
    int rc = rm_get_data_p(list, RM_JobListSize, &n);
    // A count out of range is turned into an error code: with rc 0 and n -1, rc becomes 1, the
    // loop is not entered and the check after it frees the list and returns 1.
    if (n < 0 || n > VQ_MAX_ITEMS) rc += 1;
    int count = 0;
    for (int i = 0; rc == 0 && i < n; ++i) {
        rm_job *job = nullptr;
        char *jid = nullptr, *pid = nullptr;
        int dbid = 0, state = 0;
        // The list is walked by a cursor: the first code starts it and the next code moves it on,
        // so the elements must be asked for in order and once each.
        int r = rm_get_data_p(list, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, &job);
        if (r == 0 && job) {
            r += rm_get_data_p(job, RM_JobID, &jid);
            r += rm_get_data_p(job, RM_JobPartitionID, &pid);
            r += rm_get_data_p(job, RM_JobDBJobID, &dbid);
            r += rm_get_data_p(job, RM_JobState, &state);
        } else if (r == 0) {
            // A success code without a job record counts as a failure too.
            r = 1;
        }
        if (r != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
                     __PRETTY_FUNCTION__);
            // The two texts are this function's to free. Either may still be null if its read
            // failed, which free() accepts.
            free(jid);
            free(pid);
            rm_free_job_list_p(list);
            return 1;
        }
        dprintfx(D_ALWAYS, "CV: VQ: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", dbid,
                 jid ? jid : "", state, pid ? pid : "");
        string job_id(jid ? jid : "");
        jobIdToDbJobId.insert(job_id, dbid);
        // The search does not stop at the first match, so an id given twice in jobIds gets both of
        // its places filled.
        for (int k = 0; k < jobIds.size(); ++k)
            if (jobIds[k] == job_id) {
                dbJobIds[k] = dbid;
                states[k] = state;
            }
        if (pid && *pid && state != RM_JOB_IDLE && state != RM_JOB_TERMINATED && state != RM_JOB_ERROR)
            partitionToJobId.insert(string(pid), job_id);
        free(jid);
        free(pid);
        ++count;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
                 __PRETTY_FUNCTION__);
        rm_free_job_list_p(list);
        return 1;
    }
    dprintfx(D_NEGOTIATE, "VQ: loadJobs() retrieved %d jobs total.\n", count);
    rm_free_job_list_p(list);
    return 0;
}

int cmVqManager::readBPDrainFile(cmVqMachine *machine) {
    const char *file = getenv("CV_BP_DRAIN_FILE");
    dprintfx(D_FULLDEBUG, "CV_BP_DRAIN_FILE=%s\n", file ? file : "");
    // The marks are cleared before the early returns, so an unset variable or a file that cannot
    // be opened leaves no base partition drained.
    for (VqBP *b : machine->bps) {
        static_cast<cmVqBP *>(b)->onDrainList = false;
        b->drained = 0;
    }
    if (!file || !*file) {
        dprintfx(D_FULLDEBUG, "%s: Environment variable, CV_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
        return -1;
    }
    FILE *f = fopen(file, "re");
    if (!f) {
        // Kept at once, since the logging call may change errno before it is printed.
        int err = errno;
        dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", __PRETTY_FUNCTION__,
                 file, err, strerror(err));
        return -1;
    }
    RegExp patterns(0);
    char buf[256];  // a line and its end: 254 characters at the most
    int lineno = 0;
    bool skipping = false;  // inside an over-long line
    while (fgets(buf, sizeof buf, f)) {
        size_t len = strlen(buf);
        const bool whole = len > 0 && buf[len - 1] == '\n';
        if (skipping) {
            // Only the piece with the newline ends the skipping. A line of 600 characters arrives
            // as pieces of 255, 255 and 91 bytes: the first is logged, the second passed over, and
            // the third clears the flag. Only the first piece raises lineno, so the numbers logged
            // match the file.
            skipping = !whole;
            continue;
        }
        ++lineno;
        // A last line without a newline is still accepted, because fgets() has then met the end of
        // the file.
        if (!whole && !feof(f)) {
            // A line of 255 characters or more is logged and skipped; the
            // lines after it are read.
            dprintfx(D_ALWAYS, "VQ: %s: line %d of %s is too long; ignored\n", "readBPDrainFile", lineno,
                     file);
            skipping = true;
            continue;
        }
        char *s = buf;
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
        char *e = s + strlen(s);
        while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) *--e = '\0';
        // A '#' at any place drops the whole line, not just the text after it.
        if (!*s || strchr(s, '#')) continue;
        // A bad pattern costs only its own line; the others still apply.
        if (int rc = patterns.addPattern(s))
            dprintfx(D_ALWAYS, "VQ: %s: bad pattern \"%s\" on line %d of %s (rc=%d); ignored\n",
                     "readBPDrainFile", s, lineno, file, rc);
    }
    fclose(f);
    string report;
    for (VqBP *b : machine->bps) {
        if (patterns.match(b->bpId.chars()) < 0) continue;
        static_cast<cmVqBP *>(b)->onDrainList = true;
        b->drained = 1;
        report += b->bpId;
        report += " ";
    }
    dprintfx(D_NEGOTIATE, "VQ: %s: BPs drained: %s\n", "readBPDrainFile", report.chars());
    return 0;
}

void cmVqManager::incrementVqJobCounts(int state) {
    CV_WRITE_LOCK(&jobCountLock, "vq_job_count_lock");
    if (state != Step::TERMINATED) ++vqJobCount;
    // A job waiting to vacate still counts as running. A job that is neither running, vacating nor
    // terminated raises the total alone.
    if (state == Step::RUNNING || state == Step::VACATE_PENDING) ++vqRunningJobCount;
    CV_UNLOCK(&jobCountLock, "vq_job_count_lock");
}

void cmVqManager::decrementVqJobCounts(int state) {
    CV_WRITE_LOCK(&jobCountLock, "vq_job_count_lock");
    --vqJobCount;
    // The state passed must be the one the job was counted under: a job added as RUNNING and taken
    // off under an idle state would leave the running count one too high.
    if (state == Step::RUNNING || state == Step::VACATE_PENDING) --vqRunningJobCount;
    CV_UNLOCK(&jobCountLock, "vq_job_count_lock");
}

// Both numbers are read under one lock, so they belong to the same moment. Either pointer may be
// null when that number is not wanted.
void cmVqManager::getVqJobCounts(int *total, int *running) {
    CV_READ_LOCK(&jobCountLock, "vq_job_count_lock");
    if (total) *total = vqJobCount;
    if (running) *running = vqRunningJobCount;
    CV_UNLOCK(&jobCountLock, "vq_job_count_lock");
}
