// The job queue daemon's job query (see QueryTransaction.h).
#include "schedd/records/QueryTransaction.h"

#include <algorithm>
#include <cstdio>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/FileBytes.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/EndedJobTrace.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Used in trace lines only; the lock itself is the daemon's member of the same name.
const char *const kLock = "globalScheddTreeLock";

// The tree lock, exclusive, traced as the store traces it.
void tree_lock(LmDaemon *d, const char *label) {
    // The queries hold this lock just while they collect jobs and release it before writing, so a
    // slow client does not block the tree. A count taken on each job keeps it alive in between.
    dprintfx(D_LOCKING, "%s: Attempting to get %s, value = %d\n", label, kLock,
             d->globalScheddTreeLock.value());
    d->globalScheddTreeLock.p();
    dprintfx(D_LOCKING, "%s: Got %s lock, value = %d\n", label, kLock, d->globalScheddTreeLock.value());
}

void tree_unlock(LmDaemon *d, const char *label) {
    dprintfx(D_LOCKING, "%s: Releasing %s, value = %d\n", label, kLock, d->globalScheddTreeLock.value());
    d->globalScheddTreeLock.v();
}

// The query this thread is writing (its element and field filters).
thread_local QueryInboundTransaction *t_query = nullptr;

// The filter hooks in Context are shared by the whole process, while t_query belongs to one
// thread. A thread that is not writing a query answer finds null here and gets everything routed.
int query_element_filter(CvStream &, Element *e) { return t_query ? t_query->enableRoute(e) : 1; }
int query_field_filter(CvStream &, Context &, int spec) { return t_query ? t_query->wantsField(spec) : 1; }

// The constructor runs during static initialisation. A filter that is already set stays in place.
struct InstallFilters {
    InstallFilters() {
        if (!Context::element_filter) Context::element_filter = query_element_filter;
        if (!Context::field_filter) Context::field_filter = query_field_filter;
    }
} install_filters;

// Marks the current thread as writing for q as long as the object lives. The former value is put
// back rather than null, so nested use works.
struct Writing {
    explicit Writing(QueryInboundTransaction *q) : previous(t_query) { t_query = q; }
    ~Writing() { t_query = previous; }
    QueryInboundTransaction *previous;
};

bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

void drop(ScheddJob *j, const char *label) {
    // The id is copied before the release, since the wrapper may be gone once the count reaches 0
    // and the trace below still needs the name.
    const string id = j->job ? j->job->id() : string();
    int n = j->rel_ref(nullptr);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.chars(),
                 n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, id.chars(), n);
}

// The job command file of a job in the spool ("" when it cannot be read).
string spool_cmd_file(LmDaemon *d, Job *job) {
    string path;
    // Job 42 gives job000042.jcf; numbers of more than six digits are written in full.
    path.sprintf("%s/job%06d.jcf", d->spoolDirectory().chars(), job->number());
    std::string text;
    d->spoolFileReady(path);
    FILE *f = fopen(path.chars(), "re");
    if (!f) return string();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    // The text passes through c_str, so it ends at the first zero byte if the file contains one.
    return string(text.c_str());
}

}  // namespace

// Closes an answer: a reader takes jobs until it meets this integer. The stream must already be
// encoding. The element is given back on both paths.
int schedd_send_ending_integer(CvStream &s) {
    Element *e = Element::allocate_int(QueryInboundTransaction::END_MARKER);
    if (!e->route(s)) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
        e->deallocate();
        return 0;
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    int rc = s.endofrecord(true);
    if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    e->deallocate();
    return rc;
}

int QueryInboundTransaction::wantsField(int spec) const {
    // An empty list means that the client named no fields and gets all of them. The binary search
    // relies on do_command having sorted _wanted.
    return _wanted.empty() || std::binary_search(_wanted.begin(), _wanted.end(), spec);
}

// Decides for each element whether it goes out. Whole-job queries pass everything; the others pass
// everything but the steps missing from _selected_steps, which must be filled before writing
// starts.
int QueryInboundTransaction::enableRoute(Element *e) {
    const int f = _parms.query_flags;
    if (f & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOB_TEXTS)) return 1;
    // A query by user alone picks whole jobs by their owner, so there are no steps to sort out.
    if ((f & QueryParms::QUERY_USER) && !(f & (QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID)))
        return 1;
    if (!(f & (QueryParms::QUERY_STEPID | QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID))) {
        dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
        return 1;
    }
    // The job and its other parts always go out, so that a chosen step arrives inside its job. If
    // one of a job's two steps matched, the client gets the job with that step only.
    if (!e || e->sub_type() != CV_STEP) return 1;
    const string &id = static_cast<Step *>(e)->id();
    for (const string &s : _selected_steps)
        if (s == id) return 1;
    return 0;
}

// Answers with a bare int 1 and the end of the record, without the ending marker. The status is
// that of the last send tried.
int QueryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    CvStream &s = *getStream();
    s.encode();
    int one = 1;
    int st = s.route(one);
    setStatus(st);
    if (!st) {
        dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
        return status();
    }
    setStatus(s.endofrecord(true));
    return status();
}

// Takes over one reference per job in the list and drops each, also when the wrapper is empty or
// the sending fails. The list comes back empty, so queryId can fill it again for its second pass.
void QueryInboundTransaction::writeJobs(std::vector<ScheddJob *> &jobs) {
    static const char *const label = "void QueryInboundTransaction::writeJobs()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.encode();
    const bool with_file = (_parms.extra_flags & QueryParms::EXTRA_CMD_FILE) != 0;
    for (ScheddJob *j : jobs) {
        // The command file is put on the job only for the time of its
        // writing, under the job's write lock.
        if (with_file)
            j->Lock(label);
        else
            j->ShareLock(label);
        if (j->job) {
            if (with_file) j->job->set_cmdFileText(spool_cmd_file(d, j->job));
            s.set_route_flag(ROUTE_FLAG);
            Writing w(this);
            Element *e = j->job;
            // A failure is logged and the loop goes on, because the remaining jobs still have
            // references to drop.
            if (!Element::route_encode(s, e))
                dprintfx(D_ALWAYS, "QUERY: Cannot send job %s.\n", j->job->id().chars());
            s.set_route_flag(0);
            if (with_file) j->job->set_cmdFileText(string());
        }
        j->UnLock(label);
        drop(j, label);
    }
    jobs.clear();
}

// Answers for jobs that are no longer in the store but are known to have ended here. Ids the trace
// does not know are passed over in silence.
void QueryInboundTransaction::writeEnded(const std::vector<string> &ids) {
    EndedJobTrace *trace = ids.empty() ? nullptr : EndedJobTrace::ofDaemon();
    if (!trace) return;
    CvStream &s = *getStream();
    s.encode();
    for (const string &id : ids) {
        if (!trace->endedLately(id.chars())) continue;
        dprintfx(D_SCHEDD, "QUERY: Job %s ended here lately.\n", id.chars());
        // The stand-alone job carries nothing but its id, which is how the client learns that it
        // has ended.
        LmJob gone;
        gone.set_id(id);
        s.set_route_flag(ROUTE_FLAG);
        Writing w(this);
        Element *e = &gone;
        if (!Element::route_encode(s, e)) dprintfx(D_ALWAYS, "QUERY: Cannot send job %s.\n", id.chars());
        s.set_route_flag(0);
    }
}

// Collects every wrapper in the tree, then writes after the lock is released.
void QueryInboundTransaction::queryAll(std::vector<ScheddJob *> &out) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    tree_lock(d, "QueryInboundTransaction");
    BT_Path path(&d->scheddJobTree);
    BT_Path::Path p(0, 5);
    for (void *e = path.locate_first(p); e; e = path.locate_next(p)) {
        ScheddJob *j = static_cast<ScheddJob *>(e);
        // The reference is taken under the tree lock, so that the job cannot disappear between
        // being found and being written.
        int n = j->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", "queryAllCmd",
                 j->job ? j->job->id().chars() : "", n);
        out.push_back(j);
    }
    tree_unlock(d, "QueryInboundTransaction");
    writeJobs(out);
}

// Handles job ids and step ids in two passes, since one request may carry both. Returns false only
// when a job's arrival did not end in time.
bool QueryInboundTransaction::queryId(std::vector<ScheddJob *> &out) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // The step ids are noted first because enableRoute compares against them while the second pass
    // writes.
    for (int i = 0; i < _parms.step_list.size(); ++i) _selected_steps.push_back(_parms.step_list[i]);
    if (_parms.query_flags & QueryParms::QUERY_JOB_TEXTS) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
        // A job still arriving is answered once its arrival has ended (kept
        // or not); one that does not end in time is not answered at all.
        for (int i = 0; i < _parms.job_list.size(); ++i) {
            // The limit applies to each job in turn, so several slow arrivals add up. The wait
            // comes before the tree lock is taken, which keeps the tree free for others meanwhile.
            if (d->waitArrivalEnded(_parms.job_list[i], kArrivalWaitMs)) continue;
            dprintfx(D_ALWAYS,
                     "QUERY: Job %s is still arriving after %d seconds; the query is not answered.\n",
                     _parms.job_list[i].chars(), kArrivalWaitMs / 1000);
            setStatus(0);
            return false;
        }
        std::vector<string> ended;
        const bool ask_ended = (_parms.extra_flags & QueryParms::EXTRA_ENDED) != 0;
        tree_lock(d, "QueryInboundTransaction");
        for (int i = 0; i < _parms.job_list.size(); ++i) {
            dprintfx(D_SCHEDD, "QUERY: Looking for jobid %s.\n", _parms.job_list[i].chars());
            // No get_ref is made here: writeJobs drops one reference per job, so doFindJob has to
            // hand one over.
            if (ScheddJob *j = d->doFindJob(_parms.job_list[i])) {
                dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", _parms.job_list[i].chars());
                out.push_back(j);
            } else if (ask_ended) {
                ended.push_back(_parms.job_list[i]);
            }
        }
        tree_unlock(d, "QueryInboundTransaction");
        writeJobs(out);
        writeEnded(ended);
    }
    if (_parms.query_flags & QueryParms::QUERY_STEPID) {
        // While this flag is set enableRoute passes every step. It is cleared only now, after the
        // first pass has written its whole jobs, so that the second pass sends the requested steps
        // alone.
        _parms.query_flags &= ~QueryParms::QUERY_JOB_TEXTS;
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> job_ids;
        for (int i = 0; i < _parms.step_list.size(); ++i) {
            string id = _parms.step_list[i];
            id.strtrunc('.');
            // Several steps of one job lead to a single lookup, otherwise the job would be sent
            // once per step. Jobs also named in job_list are left to the first pass.
            if (listed(_parms.job_list, id) || std::find(job_ids.begin(), job_ids.end(), id) != job_ids.end())
                continue;
            job_ids.push_back(id);
        }
        tree_lock(d, "QueryInboundTransaction");
        for (const string &id : job_ids) {
            dprintfx(D_SCHEDD, "QUERY: Looking for stepid %s.\n", id.chars());
            if (ScheddJob *j = d->doFindJob(id)) {
                dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.chars());
                out.push_back(j);
            }
        }
        tree_unlock(d, "QueryInboundTransaction");
        writeJobs(out);
    }
    return true;
}

// Selects by owner first, then by class and reservation step by step. The conditions add up: with
// all three flags set, the owner must match and one and the same step must have both a listed
// class and a listed reservation.
void QueryInboundTransaction::query(std::vector<ScheddJob *> &out) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    const int f = _parms.query_flags;
    tree_lock(d, "QueryInboundTransaction");
    BT_Path path(&d->scheddJobTree);
    BT_Path::Path p(0, 5);
    for (void *e = path.locate_first(p); e; e = path.locate_next(p)) {
        ScheddJob *j = static_cast<ScheddJob *>(e);
        if (!j->job) continue;
        const Job *job = j->job;
        if ((f & QueryParms::QUERY_USER) && !listed(_parms.user_list, job->owner())) continue;
        bool take = true;
        if (f & (QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID)) {
            // From here a job is taken only if at least one of its steps matches; a query by user
            // alone skips this block and keeps take true.
            take = false;
            UiLink<Step> *c = nullptr;
            for (Step *st = j->job->getFirstStep(c); st; st = j->job->getNextStep(c)) {
                JobStep *js = dynamic_cast<JobStep *>(st);
                if ((f & QueryParms::QUERY_CLASS) &&
                    !(js && listed(_parms.class_list, js->stepVars()->_step_class)))
                    continue;
                // The reservation the negotiator bound the step to.
                if (f & QueryParms::QUERY_RESERVATION_ID) {
                    // A step not bound to a reservation never matches, even if the list holds an
                    // empty name.
                    const LmStep *ls = dynamic_cast<const LmStep *>(st);
                    if (!ls || ls->reservationId.empty() ||
                        !listed(_parms.reservation_list, ls->reservationId.get()))
                        continue;
                }
                // Each matching step is recorded, not just the first, because enableRoute later
                // leaves out those that are missing here.
                _selected_steps.push_back(st->id());
                take = true;
            }
        }
        if (!take) continue;
        int n = j->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", "queryCmd", job->id().chars(),
                 n);
        out.push_back(j);
    }
    tree_unlock(d, "QueryInboundTransaction");
    writeJobs(out);
}

// Reads the parameters, checks the sender, then lets one of three query methods write the jobs and
// closes with the ending marker. Refusals send the marker too, so the client sees an empty answer
// instead of waiting.
int QueryInboundTransaction::do_command() {
    CvStream &s = *getStream();
    dprintfx(D_PERF, "@@@ Query\n");
    s.decode();
    Element *e = &_parms;
    // Decoding works through a pointer it may change, so the comparison makes sure that _parms
    // itself was filled and not some other element.
    int ok = Element::route_decode(s, e) && e == &_parms;
    setStatus(ok);
    const CvIdentity &who = identity();
    if (!ok) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        s.encode();
        schedd_send_ending_integer(s);
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", who.userName().chars());
        return 0;
    }
    s.skiprecord();
    const int uid = static_cast<int>(who.uid());
    if (!who.valid()) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for cvq.\n", uid);
        s.encode();
        schedd_send_ending_integer(s);
        return 0;
    }
    // The request's user name is only what the sender says of itself: it
    // must be the connection's authenticated user.
    if (_parms.user_name.length() > 0 && _parms.user_name != who.userName()) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", _parms.user_name.chars(),
                 who.userName().chars(), uid);
        s.encode();
        schedd_send_ending_integer(s);
        return 0;
    }
    _wanted.clear();
    for (int i = 0; i < _parms.specifications.size(); ++i) _wanted.push_back(_parms.specifications[i]);
    // wantsField searches this list by halves for every field, which works only on sorted values.
    std::sort(_wanted.begin(), _wanted.end());

    const int f = _parms.query_flags;
    std::vector<ScheddJob *> jobs;
    const char *user = who.userName().chars();
    // The order of the tests matters when several flags are set: QUERY_ALL wins over ids, and ids
    // win over user, class and reservation.
    if (f & QueryParms::QUERY_ALL) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, user);
        queryAll(jobs);
    } else if (f & (QueryParms::QUERY_JOB_TEXTS | QueryParms::QUERY_STEPID)) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, user);
        // After a timed-out arrival no marker is sent, so the client cannot mistake the silence
        // for a finished, empty answer.
        if (!queryId(jobs)) return 0;
    } else if (f & (QueryParms::QUERY_USER | QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID)) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", uid, user);
        query(jobs);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    }
    // Reached for an unknown query type as well, which is thus answered with the marker alone.
    s.encode();
    schedd_send_ending_integer(s);
    dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", user);
    return 0;
}
