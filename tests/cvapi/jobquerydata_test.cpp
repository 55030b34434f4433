// The values the C form of the job and machine queries gives of a job,
// its steps, its credential and a machine: the step walk, the step id and
// name, the flag bits the listings read, the first machine of a step the
// negotiator answered for, and the codes an object does not hold.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/StepVars.h"

namespace {

// Reads a text value through cv_get_data and folds its three outcomes into one comparable string:
// a non-zero return gives "<refused>", a zero return with a null pointer gives "<null>", and
// otherwise the text itself. The caller owns the returned text, so it is copied before the free;
// free on null does nothing.
std::string text_of(void *object, int code) {
    char *t = nullptr;
    if (cv_get_data(object, code, &t) != 0) return "<refused>";
    std::string s = t ? t : "<null>";
    free(t);
    return s;
}

// Starts from -99 so that a call which returns 0 without writing a value shows up in the caller's
// comparison. A refused code fails the expectation here, with the code printed, and the test
// carries on.
int int_of(void *object, int code) {
    int v = -99;
    EXPECT_EQ(cv_get_data(object, code, &v), 0) << code;
    return v;
}

TEST(JobQueryData, AJobItsStepsAndItsCredential) {
    Job *job = new Job();
    // Holds the job for the whole test; the rel_ref with the same label at the end pairs with it.
    job->get_ref("test");
    job->set_id("node1.example.dom.7");
    job->set_name("nightly");
    job->set_queue_date(1798462860);
    Credential *cred = new Credential();
    cred->setUserName("alice");
    cred->setGroupName("staff");
    job->setCredential(cred);

    CvQueryStep *run = new CvQueryStep();
    run->set_number(0);
    run->set_state(Step::RUNNING);
    // Three flags the listings read plus 0x100, which they do not, so the flags check below can
    // tell masking from plain copying.
    run->_flags = CvQueryStep::USER_HOLD | CvQueryStep::SYSTEM_HOLD_8000 | CvQueryStep::FAVORED | 0x100;
    run->_q_sysprio = 77;
    run->_completion_code = 3;
    // Only a name is recorded here; no machine object is attached to the step.
    run->_assigned_machines.insert(string("m1.example.dom"));
    run->set_dispatch_time(1798462900);
    StepVars *sv = run->stepVars();
    sv->_step_class = "short";
    sv->_user_priority = 40;
    sv->_image_size = 2048;
    sv->_group = "grpA";
    // This date comes back under the hold-until code, not as the start time, which is why it
    // differs from the dispatch time.
    sv->_start_date = 1798470000;
    CvQueryStep *post = new CvQueryStep();
    post->set_number(1);
    post->set_name("post");
    post->set_state(Step::IDLE);
    job->addStep(run);
    job->addStep(post);

    // The job keeps the position of the walk between calls: FIRST_STEP sets it, NEXT_STEP moves it
    // on. The end is a successful call that stores null, not a -1 return, so a loop must test the
    // pointer.
    void *step = nullptr;
    ASSERT_EQ(cv_get_data(job, CV_DATA_JOB_FIRST_STEP, &step), 0);
    EXPECT_EQ(step, run);
    ASSERT_EQ(cv_get_data(job, CV_DATA_JOB_NEXT_STEP, &step), 0);
    EXPECT_EQ(step, post);
    ASSERT_EQ(cv_get_data(job, CV_DATA_JOB_NEXT_STEP, &step), 0);
    EXPECT_EQ(step, nullptr);
    ASSERT_EQ(cv_get_data(job, CV_DATA_JOB_FIRST_STEP, &step), 0);
    EXPECT_EQ(step, run) << "a new walk starts again";

    EXPECT_EQ(text_of(job, CV_DATA_JOB_NAME), "nightly");
    EXPECT_EQ(int_of(job, CV_DATA_JOB_SUBMIT_TIME), 1798462860);
    EXPECT_EQ(int_of(job, CV_DATA_JOB_IS_REMOTE), 0);
    EXPECT_EQ(text_of(job, CV_DATA_JOB_SENDING_CLUSTER), "<null>") << "a job of this cluster";
    // The credential comes back as an object of its own, to be passed to cv_get_data again with
    // the credential codes.
    void *c = nullptr;
    ASSERT_EQ(cv_get_data(job, CV_DATA_JOB_CREDENTIAL, &c), 0);
    EXPECT_EQ(text_of(c, CV_DATA_CRED_USER), "alice");
    EXPECT_EQ(text_of(c, CV_DATA_CRED_GROUP), "staff");

    // The id is the job id, a dot and the step number: "node1.example.dom.7" and 0 give
    // "node1.example.dom.7.0".
    EXPECT_EQ(text_of(run, CV_DATA_STEP_ID), "node1.example.dom.7.0");
    EXPECT_EQ(text_of(run, CV_DATA_STEP_NAME), "0") << "unnamed: its number";
    EXPECT_EQ(text_of(post, CV_DATA_STEP_NAME), "post");
    EXPECT_EQ(text_of(run, CV_DATA_STEP_CLASS), "short");
    EXPECT_EQ(text_of(run, CV_DATA_STEP_GROUP), "grpA");
    // An unset account is a held value that is null, which differs from a refused code.
    EXPECT_EQ(text_of(run, CV_DATA_STEP_ACCOUNT), "<null>");
    EXPECT_EQ(int_of(run, CV_DATA_STEP_STATE), Step::RUNNING);
    EXPECT_EQ(int_of(post, CV_DATA_STEP_STATE), Step::IDLE);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_PRIORITY), 40);
    // The result is 0x1c: 0x100 is dropped, and SYSTEM_HOLD_8000 is reported as 0x8 rather than by
    // its stored bit.
    EXPECT_EQ(int_of(run, CV_DATA_STEP_FLAGS), 0x4 | 0x8 | 0x10)
        << "only the listings' bits, system holds as 0x8";
    EXPECT_EQ(int_of(post, CV_DATA_STEP_FLAGS), 0);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_Q_SYSPRIO), 77);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_COMPLETION_CODE), 3);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_HOLD_UNTIL), 1798470000);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_DISPATCH_TIME), 1798462900);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_START_TIME), 1798462900) << "running, no status: its dispatch";
    EXPECT_EQ(int_of(post, CV_DATA_STEP_START_TIME), 0);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_HOST_COUNT), 1);
    EXPECT_EQ(int_of(run, CV_DATA_STEP_TYPE), 0);
    // Read into an int64_t instead of through int_of, because the out pointer is untyped and must
    // point at storage of the width the code writes.
    int64_t size = 0;
    ASSERT_EQ(cv_get_data(run, CV_DATA_STEP_IMAGE_SIZE, &size), 0);
    EXPECT_EQ(size, 2048);

    // The negotiator names the machines it assigned: a machine object
    // stands for the first until the objects are freed.
    void *m = nullptr;
    ASSERT_EQ(cv_get_data(run, CV_DATA_STEP_FIRST_MACHINE, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_of(m, CV_DATA_MACH_NAME), "m1.example.dom");
    // m still holds the first step's machine here, so reading null proves that the call overwrites
    // it for a step with no assigned machine.
    ASSERT_EQ(cv_get_data(post, CV_DATA_STEP_FIRST_MACHINE, &m), 0);
    EXPECT_EQ(m, nullptr);
    cv_forget_job_data();

    // Codes an object does not hold, and no object at all.
    int v = 0;
    // A code belongs to one kind of object: a step code on a job is refused, and so is a job code
    // on a step.
    EXPECT_EQ(cv_get_data(job, CV_DATA_STEP_STATE, &v), -1);
    EXPECT_EQ(cv_get_data(run, CV_DATA_JOB_NAME, &v), -1);
    EXPECT_EQ(cv_get_data(nullptr, CV_DATA_JOB_NAME, &v), -1);
    EXPECT_EQ(cv_get_data(job, CV_DATA_JOB_NAME, nullptr), -1);
    job->rel_ref("test");
}

TEST(JobQueryData, AMachinesValues) {
    CvMachine *m = new CvMachine(string("node07"));
    m->get_ref("test");
    m->set_architecture("x86_64");
    m->set_opsys("Linux");
    m->set_startd_state("Drain");
    m->set_startd_running(2);
    m->set_cpus(8);
    m->set_keyboard_idle(12000);
    m->set_load_average(1.25);
    // The LL suffix makes the shift 64 bits wide; 64 << 30 is 68719476736, which a 32-bit int
    // cannot hold.
    m->set_real_memory(64LL << 30);
    m->_schedd_drain_state = 2;
    m->_schedd_total_jobs = 5;
    m->_schedd_running = 1;
    m->_schedd_pending = 1;
    EXPECT_EQ(text_of(m, CV_DATA_MACH_NAME), "node07");
    EXPECT_EQ(text_of(m, CV_DATA_MACH_ARCH), "x86_64");
    EXPECT_EQ(text_of(m, CV_DATA_MACH_OPSYS), "Linux");
    EXPECT_EQ(text_of(m, CV_DATA_MACH_STARTD_STATE), "Drain") << "the library's own state";
    EXPECT_EQ(int_of(m, CV_DATA_MACH_STARTD_RUNNING), 2);
    EXPECT_EQ(int_of(m, CV_DATA_MACH_CPUS), 8);
    EXPECT_EQ(int_of(m, CV_DATA_MACH_KBD_IDLE), 12000);
    EXPECT_EQ(int_of(m, CV_DATA_MACH_SCHEDD_STATE), 2);
    EXPECT_EQ(int_of(m, CV_DATA_MACH_SCHEDD_JOBQ), 5);
    // Pending starts count as running: 1 running and 1 pending give 2, while the total of 5 is
    // read separately as the job queue.
    EXPECT_EQ(int_of(m, CV_DATA_MACH_SCHEDD_RUNNING), 2);
    // Here -1 is the stored value of a successful call, since int_of also expects a return of 0.
    EXPECT_EQ(int_of(m, CV_DATA_MACH_MAX_STARTERS), -1) << "no run policy";
    // Being down overrides the drain state: _schedd_drain_state is still 2, yet the state now
    // reads 7. The check for 2 therefore has to come before this line.
    m->_schedd_availability = CvMachine::SCHEDD_DOWN;
    EXPECT_EQ(int_of(m, CV_DATA_MACH_SCHEDD_STATE), 7);
    double load = 0;
    ASSERT_EQ(cv_get_data(m, CV_DATA_MACH_LOAD_AVG, &load), 0);
    EXPECT_DOUBLE_EQ(load, 1.25);
    int64_t memory = 0;
    ASSERT_EQ(cv_get_data(m, CV_DATA_MACH_MEMORY, &memory), 0);
    EXPECT_EQ(memory, 64LL << 30);
    int v = 0;
    EXPECT_EQ(cv_get_data(m, CV_DATA_STEP_STATE, &v), -1);
    m->rel_ref("test");
}

}  // namespace
