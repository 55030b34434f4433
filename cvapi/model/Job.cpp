// Jobs (see Job.h).
#include "cvapi/model/Job.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/ListCodec.h"

// Reference counting, step ownership and stream coding of jobs. The field table names what
// travels; its last entry hands the steps to encodeSteps on the way out and to decodeStep on the
// way in, which links each step through addStep as a direct caller would. The destructor undoes
// what addStep did, so the steps lose their job and one reference when it goes. get_ref and
// rel_ref both go through change_ref, and the release that brings the count to zero deletes the
// job.
CV_ALLOC_HOOK_DEFINE(Job, Job)

namespace {
int job_has_cmd_file(Context *c, CvStream &) { return !static_cast<Job *>(c)->cmdFileText().empty(); }
int job_has_terminate_reason(Context *c, CvStream &) {
    return !static_cast<Job *>(c)->terminateReason().empty();
}
int job_has_cluster_input_files(Context *c, CvStream &) {
    return static_cast<Job *>(c)->clusterInputFiles().size() > 0;
}
int job_has_cluster_output_files(Context *c, CvStream &) {
    return static_cast<Job *>(c)->clusterOutputFiles().size() > 0;
}
}  // namespace

CV_FIELD_TABLE(
    Job, Context, CV_FIELD(Job, _id, CV_JOB_ID, "JobId"), CV_FIELD(Job, _name, CV_JOB_NAME, "JobName"),
    CV_FIELD(Job, _kind, CV_JOB_KIND, "JobKind"),
    CV_FIELD(Job, _submit_host, CV_JOB_SUBMIT_HOST, "SubmitHost"),
    CV_FIELD(Job, _credential, CV_JOB_CREDENTIAL, "Credential"),
    CV_FIELD(Job, _number, CV_JOB_NUMBER, "JobNumber"), CV_FIELD(Job, _owner, CV_JOB_OWNER, "Owner"),
    CV_FIELD(Job, _schedd_host, CV_JOB_SCHEDD_HOST, "ScheddHost"), CV_FIELD(Job, _api, CV_JOB_API, "ApiJob"),
    CV_FIELD(Job, _reply_port, CV_JOB_REPLY_PORT, "ReplyPort"),
    CV_FIELD(Job, _executables, CV_JOB_EXECUTABLES, "Executables"),
    CV_FIELD(Job, _queue_date, CV_JOB_QUEUE_DATE, "QueueDate"),
    CV_FIELD(Job, _arrival_step_count, CV_JOB_ARRIVAL_STEP_COUNT, "ArrivalStepCount"),
    CV_FIELD_IF(Job, _cmd_file_text, CV_JOB_CMD_FILE, "CmdFile", job_has_cmd_file),
    CV_FIELD(Job, _cluster_info, CV_JOB_CLUSTER_INFO, "ClusterInfo"),
    CV_FIELD_IF(Job, _cluster_input_files, CV_JOB_CLUSTER_INPUT_FILES, "ClusterInputFiles",
                job_has_cluster_input_files),
    CV_FIELD_IF(Job, _terminate_reason, CV_JOB_TERMINATE_REASON, "TerminateReason", job_has_terminate_reason),
    CV_FIELD_IF(Job, _cluster_output_files, CV_JOB_CLUSTER_OUTPUT_FILES, "ClusterOutputFiles",
                job_has_cluster_output_files),
    CV_FIELD_CODE(Job, CV_JOB_STEP, nullptr, encodeSteps, decodeStep))

void Job::stampArrival() {
    // One counter serves the whole process; being atomic, it gives jobs stamped at the same moment
    // separate ranges.
    static std::atomic<unsigned> arrived_steps{0};
    // A job without steps counts as one, so that the next job still gets a higher count.
    const unsigned steps = static_cast<unsigned>(stepCount() > 0 ? stepCount() : 1);
    _queue_date = static_cast<int>(time(nullptr));
    // fetch_add gives the total before this job, and the + 1 keeps the first job off 0, which
    // stands for not given: after 3 arrived steps a job of 2 gets 4 and the next one 6.
    _arrival_step_count = static_cast<int>(arrived_steps.fetch_add(steps) + 1);
}

Job::~Job() {
    delete _credential;
    delete _cluster_info;
    while (Step *s = _steps.delete_first()) {
        // A step held elsewhere outlives the job, so its pointer back is cleared before the
        // reference goes.
        s->setJob(nullptr);
        s->rel_ref(__PRETTY_FUNCTION__);
    }
}

Credential *Job::credential() {
    if (!_credential) _credential = new Credential();
    return _credential;
}

void Job::setClusterInfo(ClusterInfo *ci) {
    // Setting the pointer already held must do nothing: the delete below would free the object
    // being kept.
    if (ci == _cluster_info) return;
    delete _cluster_info;
    _cluster_info = ci;
}

void Job::setCredential(Credential *c) {
    if (c == _credential) return;
    delete _credential;
    _credential = c;
}

namespace {

const char *label_text(const char *label) { return label != nullptr ? label : "NULL"; }

}  // namespace

int Job::get_ref(const char *label) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    if (trace) who.sprintf("%s(%p)", _id.chars(), static_cast<void *>(this));
    const int n = change_ref(1);
    if (trace)
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", who.chars(), n,
                 label_text(label));
    return n;
}

int Job::rel_ref(const char *label) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string who;
    // Taken before the count changes, because the job may be gone when the trace is written.
    if (trace) who.sprintf("%s(%p)", _id.chars(), static_cast<void *>(this));
    const int n = change_ref(-1);
    if (n < 0) abort();
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", who.chars(), n,
                 label_text(label));
    return n;
}

int Job::matches(Element *key) {
    if (key == nullptr || key->type() != CV_STRING) return 0;
    return strcmpx(static_cast<ElementString *>(key)->value().chars(), _id.chars()) == 0;
}

void Job::addStep(Step *step) {
    if (step == nullptr) return;
    step->get_ref(__PRETTY_FUNCTION__);
    step->setJob(this);
    _steps.insert_last(step);
}

int Job::removeStep(Step *step) {
    // A step that is not in this list keeps its job and its references.
    if (step == nullptr || _steps.delete_elem(step) == nullptr) return 0;
    step->setJob(nullptr);
    step->rel_ref(__PRETTY_FUNCTION__);
    return 1;
}

int Job::encodeSteps(CvStream &s, const CvField &f) {
    JobStepWriter *writer = dynamic_cast<JobStepWriter *>(&s);
    if (writer == nullptr) return cv_encode_list(s, f.spec, _steps);
    UiLink<Step> *c = nullptr;
    for (Step *t = _steps.next(c); t != nullptr; t = _steps.next(c)) {
        // cv_encode_list is bypassed on this path, so the route's choice of steps is applied by
        // hand.
        if (!Context::route_enabled(s, t)) continue;
        if (!writer->writeStep(s, f.spec, t)) return 0;
    }
    return 1;
}

int Job::decodeStep(CvStream &s, const CvField &) {
    Step *step = cv_decode_item<Step>(s);
    if (step == nullptr) return 0;
    addStep(step);
    return 1;
}
