// Jobs: a job's identifier and its steps.
//
// The job holds one counted reference on each of its steps (taken by
// addStep, dropped by removeStep and by the destructor); a step knows its
// job without a reference.
//
// Factory: every job the library decodes comes from Job::allocate(), which
// calls the daemon's hook Job::_allocFcn when one is installed (a cmJob in
// the negotiator), else makes a Job.
//
// Reference traces (D_REFCOUNT, after the change; the first argument is the
// identifier followed by "(", the object's address and ")"):
//   "+REF(JOB): %s: count incremented to %d, label %s.\n"
//   "-REF(JOB): %s: count decremented to %d, label %s.\n"
#ifndef CVAPI_MODEL_JOB_H
#define CVAPI_MODEL_JOB_H

#include "common/UiList.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"

// A stream that writes the steps of the jobs encoded on it itself (the job
// queue file's writer reads each step under its lock). The job hands it
// every step that may travel, in order; writeStep writes the step's code
// and element: 1 or 0.
class JobStepWriter {
  public:
    virtual ~JobStepWriter() {}
    virtual int writeStep(CvStream &s, int spec, Step *step) = 0;
};

class Job : public Context {
  public:
    CV_ALLOC_HOOK(Job);
    CV_FIELDS(Job);

    Job() {}
    ~Job() override;

    int sub_type() const override { return CV_JOB; }
    const char *type_name() const override { return "Job"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    const string &id() const { return _id; }
    void set_id(const string &id) { _id = id; }
    // The job's name.
    const string &name() const { return _name; }
    void set_name(const string &n) { _name = n; }

    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    Element *key() override { return Element::allocate_string(_id); }
    int matches(Element *key) override;

    // Appends the step, takes a reference on it and makes this its job.
    void addStep(Step *step);
    // Unlinks the step, clears its job and drops the reference (which may
    // delete it). 1 when the step was one of this job's.
    int removeStep(Step *step);
    Step *getFirstStep(UiLink<Step> *&cursor) {
        cursor = nullptr;
        return _steps.next(cursor);
    }
    Step *getNextStep(UiLink<Step> *&cursor) { return _steps.next(cursor); }
    int stepCount() const { return _steps.count(); }
    int kind() const { return _kind; }
    void set_kind(int k) { _kind = k; }
    const string &submitHost() const { return _submit_host; }
    void set_submit_host(const string &h) { _submit_host = h; }
    // The owner's credential (owned by the job; made empty on first use).
    Credential *credential();
    // The credential when the job has one (never made here).
    const Credential *credentialIfAny() const { return _credential; }
    // Replaces the credential (the job takes it over; null removes it).
    void setCredential(Credential *c);
    // The job number the job queue daemon gave (also the number in its
    // spool file names); 0 until given.
    int number() const { return _number; }
    void set_number(int n) { _number = n; }
    // The user the job runs for: the identity that submitted it.
    const string &owner() const { return _owner; }
    void set_owner(const string &o) { _owner = o; }
    // Host of the job queue daemon that holds the job.
    const string &scheddHost() const { return _schedd_host; }
    void set_schedd_host(const string &h) { _schedd_host = h; }
    // 1 for a job submitted through the API by a process that waits for
    // notices on the submit host's reply port.
    int api() const { return _api; }
    int replyPort() const { return _reply_port; }
    void set_reply_port(int p) { _reply_port = p; }
    // Its place in line, given by the job queue daemon when the job
    // arrived (stampArrival): the time of day in seconds, and how many
    // steps that daemon had taken in before this job's first (0: not
    // given). Jobs order by the date, then by the count.
    int queueDate() const { return _queue_date; }
    void set_queue_date(int seconds) { _queue_date = seconds; }
    unsigned arrivalStepCount() const { return static_cast<unsigned>(_arrival_step_count); }
    void set_arrival_step_count(unsigned n) { _arrival_step_count = static_cast<int>(n); }
    // Stamps a job that arrives now: the date, and the process's running
    // count of arrived steps (this job's steps are counted in).
    void stampArrival();

    // The job command file as the user wrote it: filled by a job queue
    // daemon only in the answer of a query that asks for it; empty otherwise.
    const string &cmdFileText() const { return _cmd_file_text; }
    void set_cmdFileText(const string &t) { _cmd_file_text = t; }

    // Why steps of the job were ended by the scheduler (a data-staging step
    // that failed takes the steps waiting for it along); the reason their
    // terminate orders carry. Empty until set; travels only when set.
    const string &terminateReason() const { return _terminate_reason; }
    void set_terminateReason(const string &t) { _terminate_reason = t; }

    // The routing record of a job for another cluster (owned; null for a
    // job of this cluster). The set_ form takes it over and frees the one
    // it replaces.
    ClusterInfo *clusterInfo() const { return _cluster_info; }
    void setClusterInfo(ClusterInfo *ci);

    // The job's cluster input files, one "local path,remote path" entry
    // each: copied from the local to the remote path, as the owner, before
    // the job runs.
    Vector<string> &clusterInputFiles() { return _cluster_input_files; }
    // The job's cluster output files, the same form: their copies are
    // brought back to the local paths once the job ran.
    Vector<string> &clusterOutputFiles() { return _cluster_output_files; }

    // The job's executables as the submitter named them; the files travel
    // after the job, in this order, into the spool.
    Vector<string> &executables() { return _executables; }

    // Steps travel as one CV_JOB_STEP entry each, in order (through the
    // stream when it is a JobStepWriter).
    int encodeSteps(CvStream &s, const CvField &f);
    int decodeStep(CvStream &s, const CvField &f);

  protected:
    string _id;
    string _name;
    // The job's kind (1: a job whose parallel steps are started from the
    // host it was submitted on) and that host.
    int _kind = 0;
    string _submit_host;
    Credential *_credential = nullptr;     // owned
    ClusterInfo *_cluster_info = nullptr;  // owned
    int _number = 0;
    string _owner;
    string _schedd_host;
    int _api = 0;
    int _reply_port = 0;
    int _queue_date = 0;
    int _arrival_step_count = 0;  // unsigned on the wire's int
    Vector<string> _executables{0, 5};
    Vector<string> _cluster_input_files{0, 5};
    Vector<string> _cluster_output_files{0, 5};
    string _cmd_file_text;
    RareString _terminate_reason;
    UiList<Step> _steps;
};

#endif
