// The execution daemon's step: its records saved into and restored from a
// real status file, files written without the later records, the
// rejection reasons and the stop and resume explanations.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/base/CvError.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/NetProcess.h"
#include "startd/core/Startd.h"
#include "startd/step/StartdStep.h"

namespace {

// Each object gets its own directory under /tmp, which goes with everything in it when the object
// leaves scope. A test declares it before the files and steps that use it, so it is destroyed
// after them.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/cvstepXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // The result is looked at and dropped: a directory that cannot be removed does not fail
        // the test.
        if (std::system(("rm -rf " + path).c_str()) != 0) {
        }
    }
};

// A serial checkpointing step's directory below the checkpoint execute
// directory is removed at its end, unless SavoPlex checkpointing is
// enabled: the step is started again from what was made there.
TEST(StartdStepFiles, TheCheckpointDirectoryStaysWhereSavoPlexIsEnabled) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        TempDir d;
        const std::string conf = d.path + "/corv.conf";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before CvConfigTree::read opens it. The same holds for the admin file below.
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << d.path
                            << "\nSAVOPLEX_ENABLEMENT = " << (enabled ? "true" : "false") << "\n";
        std::ofstream(d.path + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type "
                                                 "= group\ndefault: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
        Startd daemon(1);
        Job job;
        StartdStep *step = new StartdStep(0);
        step->set_id(string("h.7.0"));
        job.addStep(step);
        step->set_stepType(0);
        step->stepVars()->_checkpoint = 1;
        step->stepVars()->seldomPart()._ckpt_execute_dir = string((d.path + "/ckptexec").c_str());
        // The last part of the path is the step's id, so it must stay the same as the id set
        // above, or cleanup_dir would look for another directory.
        const std::string dir = d.path + "/ckptexec/h.7.0";
        ASSERT_EQ(mkdir((d.path + "/ckptexec").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::ofstream(dir + "/image") << "checkpoint\n";
        step->cleanup_dir((uid_t)-1);
        struct stat st;
        // stat answers 0 when the file exists. With enablement true the image must still be there;
        // with false it must be gone along with its directory.
        EXPECT_EQ(stat((dir + "/image").c_str(), &st) == 0, enabled);
    }
}

// One step writes its records and a second, fresh step under another job reads them back from the
// path alone. The values differ from a new step's initial ones (primaryNode -1, hierLevel -1,
// collectedState 17, childCount 0), so a field that the restore skips shows up as a mismatch.
TEST(StartdStepFiles, SaveAndRestoreEveryRecord) {
    TempDir d;
    Job job;
    job.set_schedd_host(string("schedd.example"));
    StartdStep *saved = new StartdStep(0);
    saved->set_id(string("h.5.0"));
    job.addStep(saved);
    saved->statusFile = new StatusFile(string(d.path.c_str()), saved->id());
    ASSERT_EQ(saved->statusFile->create(), 0);
    saved->className = "small";
    saved->parentName = "parent.example";
    saved->childCount = 2;
    saved->hierLevel = 1;
    // User 0 is named root, so the restored step's ownerName can be checked although the test
    // never sets a name on the saved step.
    saved->ownerUid = 0;
    saved->unmappedOwnerUid = 5005;
    // Both limits need more than 32 bits: cut to 32 they would read back as 0 and 1. They also
    // differ from each other, so a swap of soft and hard is caught.
    saved->cpuSoftLimit = 1LL << 33;
    saved->cpuHardLimit = (1LL << 34) + 1;
    saved->taskCount = 3;
    saved->set_jobKey(44);
    saved->set_dispatch_time(1700000000);
    saved->collectedState = 11;
    // Not this machine's to run (a serial step would be): the record, not a
    // new reckoning, must bring it back.
    saved->primaryNode = 0;
    saved->childList.insert(string("c1"));
    saved->childList.insert(string("c2"));
    ASSERT_EQ(saved->saveToFile(), 0);
    ASSERT_EQ(saved->statusFile->save(StartdStep::REC_STARTER_PID, 4711), 0);
    // Record 19 holds 190, 20 holds 200, 21 holds 210 and 22 holds 220. Each number names its
    // record, so the checks on the four checkpoint fields below catch any mix-up.
    for (int r : {19, 20, 21, 22}) ASSERT_EQ(saved->statusFile->save(r, r * 10), 0);

    Job job2;
    StartdStep *back = new StartdStep(0);
    // The step has to be in its job before the restore, because the schedd host read from the file
    // ends up in the job and not in the step.
    job2.addStep(back);
    back->statusFile = new StatusFile(saved->statusFile->path());
    ASSERT_EQ(back->restoreFromFile(), 0);
    EXPECT_STREQ(back->className.chars(), "small");
    EXPECT_STREQ(job2.scheddHost().chars(), "schedd.example");
    EXPECT_STREQ(back->parentName.chars(), "parent.example");
    EXPECT_EQ(back->ownerUid, 0);
    EXPECT_STREQ(back->ownerName.chars(), "root");
    EXPECT_EQ(back->unmappedOwnerUid, 5005) << "the owner's id on the other clusters";
    EXPECT_EQ(back->cpuSoftLimit, 1LL << 33) << "the soft limit comes back as the soft limit";
    EXPECT_EQ(back->cpuHardLimit, (1LL << 34) + 1);
    EXPECT_EQ(back->StarterPid, 4711);
    EXPECT_EQ(back->taskCount, 3);
    EXPECT_EQ(back->jobKey(), 44);
    EXPECT_EQ(back->dispatch_time(), 1700000000);
    EXPECT_EQ(back->ckptInProgress, 190);
    EXPECT_EQ(back->ckptStart, 200);
    EXPECT_EQ(back->ckptRecord21, 210);
    EXPECT_EQ(back->ckptRecord22, 220);
    EXPECT_EQ(back->primaryNode, 0);
    EXPECT_EQ(back->childCount, 2);
    EXPECT_EQ(back->hierLevel, 1);
    EXPECT_EQ(back->collectedState, 11);
    // A fatal check, since the next line indexes the second name.
    ASSERT_EQ(back->childList.size(), 2);
    EXPECT_STREQ(back->childList[1].chars(), "c2");
}

// The records up to 22, as an older daemon and starter wrote them.
void write_records_to_22(StatusFile &f) {
    // A failed ASSERT here returns from this helper only; the calling test goes on with the file
    // as far as it was written.
    ASSERT_EQ(f.create(), 0);
    ASSERT_EQ(f.save(105, "c"), 0);
    ASSERT_EQ(f.save(108, ""), 0);
    ASSERT_EQ(f.save(0, 0), 0);
    // The casts pass records 14, 15 and 18 as 64-bit numbers, while the other numeric records are
    // passed as int.
    ASSERT_EQ(f.save(14, (int64_t)-1), 0);
    ASSERT_EQ(f.save(15, (int64_t)-1), 0);
    ASSERT_EQ(f.save(6, 0), 0);
    ASSERT_EQ(f.save(13, 1), 0);
    ASSERT_EQ(f.save(24, -1), 0);
    ASSERT_EQ(f.save(18, (int64_t)5), 0);
    for (int r : {19, 20, 21, 22}) ASSERT_EQ(f.save(r, 0), 0);
}

// The records the daemon writes when it accepts a step, and the starter's
// pid, are all a step that never checkpointed needs to be rebuilt.
TEST(StartdStepFiles, AStepThatNeverCheckpointedReadsBack) {
    TempDir d;
    Job job;
    StartdStep *saved = new StartdStep(0);
    saved->set_id(string("h.9.0"));
    job.addStep(saved);
    saved->statusFile = new StatusFile(string(d.path.c_str()), saved->id());
    ASSERT_EQ(saved->statusFile->create(), 0);
    ASSERT_EQ(saved->saveToFile(), 0);
    ASSERT_EQ(saved->statusFile->save(StartdStep::REC_STARTER_PID, 4711), 0);
    Job job2;
    StartdStep *back = new StartdStep(0);
    job2.addStep(back);
    back->statusFile = new StatusFile(saved->statusFile->path());
    // Unlike the round trip above, the test writes no records 19 to 22 here. The restore must
    // still answer 0 and leave ckptInProgress at 0.
    EXPECT_EQ(back->restoreFromFile(), 0);
    EXPECT_EQ(back->ckptInProgress, 0);
    EXPECT_EQ(back->StarterPid, 4711);
}

// A file written without records 23 and 26 to 28 and 109 restores with
// those fields at their initial values; a missing earlier record stops the
// restore with its code.
TEST(StartdStepFiles, OlderFilesAndMissingRecords) {
    TempDir d;
    StatusFile f(string(d.path.c_str()), string("h.6.0"));
    write_records_to_22(f);
    // This step belongs to no job, so the restore must also work without one.
    StartdStep s(0);
    s.statusFile = new StatusFile(f.path());
    // ABSENT does not by itself mean that the restore stopped early. Here everything up to 22 was
    // read and only the later records are missing; below, the same code comes from a restore that
    // ended at record 108.
    EXPECT_EQ(s.restoreFromFile(), StatusFile::ABSENT) << "the answer is the last read's";
    EXPECT_EQ(s.primaryNode, -1);
    EXPECT_EQ(s.hierLevel, -1);
    EXPECT_EQ(s.collectedState, 17);
    EXPECT_EQ(s.childCount, 0);
    EXPECT_EQ(s.childList.size(), 0);
    EXPECT_EQ(s.unmappedOwnerUid, -1);

    // A different step id gives this file its own name beside the first one. It holds record 105
    // only, so the first gap is a record that the restore cannot do without.
    StatusFile g(string(d.path.c_str()), string("h.7.0"));
    ASSERT_EQ(g.create(), 0);
    ASSERT_EQ(g.save(105, "c"), 0);
    StartdStep t(0);
    t.statusFile = new StatusFile(g.path());
    EXPECT_EQ(t.restoreFromFile(), StatusFile::ABSENT) << "record 108 is missing";
}

// Blanks only separate names: a trailing blank adds no empty name, a run of blanks counts as one,
// and an empty record gives an empty list.
TEST(StartdStepFiles, ChildListRecordSplitsAtBlanks) {
    TempDir d;
    struct Case {
        const char *text;
        std::vector<std::string> names;
    } cases[] = {{"a b ", {"a", "b"}}, {"", {}}, {"  one   ", {"one"}}};
    for (const Case &c : cases) {
        StatusFile f(string(d.path.c_str()), string("h.8.0"));
        // Every case uses the same file name, so the previous case's file is removed before
        // create. On the first pass there is none, and the result is ignored.
        f.remove();
        write_records_to_22(f);
        ASSERT_EQ(f.save(109, c.text), 0);
        StartdStep s(0);
        s.statusFile = new StatusFile(f.path());
        // Records 23 and 26 to 28 are still missing, yet the answer is 0: record 109 is the last
        // one read and it is present.
        EXPECT_EQ(s.restoreFromFile(), 0) << c.text;
        ASSERT_EQ(s.childList.size(), (int)c.names.size()) << c.text;
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_STREQ(s.childList[(int)i].chars(), c.names[i].c_str());
    }
}

// Codes without a text, such as 0, 8 and 9, must give an empty string. The release text is joined
// to its neighbours as adjacent literals, so CV_RELEASE_TEXT has to be a string literal.
TEST(StartdStep, RejectReasons) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {1, "Startd can't read Status File or reach the Starter."},
        {2, "Startd machine suspended, drained or flushed."},
        {3, "Startd unable to start Starter process."},
        {4, "Startd Class specified is not available."},
        {5, "Startd can't eval START expression or is false."},
        {6, "Startd has reached maximum Starters for this machine."},
        {7, "Job step killed prior to starting."},
        {10, "Startd could not load the adapter windows."},
        {13, "Startd could not disable the adapter windows."},
        {14, "Duplicate job key encountered."},
        {16, "The job step is a PVM job. Version " CV_RELEASE_TEXT " of Corvane does not support PVM."},
        {17, "The job step is an NQS job. Version " CV_RELEASE_TEXT
             " of Corvane for Linux does not support NQS."},
        {20, "The job step is a checkpoint job. Version " CV_RELEASE_TEXT
             " of Corvane for Linux does not support checkpointing on the current platform."},
        {25,
         "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
         "for "
         "this job step."},
        {8, ""},
        {9, ""},
        {0, ""},
    };
    for (const Case &c : cases) EXPECT_STREQ(StartdStep::rejectReason(c.code).chars(), c.text) << c.code;
}

// The explanations come back as formats with the %s still in place, one in each, so whoever prints
// them supplies exactly one string, the step's name.
TEST(StartdStep, StopResumeExplanations) {
    struct Case {
        int rc;
        const char *text;
    } cases[] = {{0, "Operation successful for step %s\n"},
                 {1, "Operation failed for step %s due to a failure managing adapter window(s).\n"},
                 {2, "Operation failed for step %s due to a failure to change the processes' state.\n"},
                 {3, "Step %s is terminated or is about to be.\n"},
                 {4, "Operation failed for step %s - reason unknown.\n"}};
    for (const Case &c : cases) EXPECT_STREQ(StartdStep::stopResumeExplanation(c.rc), c.text) << c.rc;
}

// A step without a starter: resume of a step that is not stopped answers
// 0, a stopped step that has ended answers 3; kill_starter sends nothing.
TEST(StartdStep, ResumeResultsWithoutAStarter) {
    StartdStep s(0);
    Status *st = s.addMachineStatus("m");
    s.status = st;
    st->state(Status::RUNNING);
    EXPECT_EQ(s.resume(), StartdStep::RC_OK);
    // Only with stopped set does the step's state decide the answer; the call above returned RC_OK
    // with the flag unset.
    s.stopped = 1;
    st->state(Status::COMPLETED);
    EXPECT_EQ(s.resume(), StartdStep::RC_TERMINATED);
    EXPECT_EQ(s.resumeResult, StartdStep::RC_TERMINATED);
    // For kill(), 0 means the caller's own process group and -1 every process it may signal, while
    // 1 is init. A pid field holding one of these must never reach the system call.
    for (int pid : {0, 1, -1}) {
        s.StarterPid = pid;
        s.kill_starter(SIGKILL);  // never a signal to 0, 1 or -1: the test survives
    }
}

// A parallel SavoPlex step's master virtual address is an extra address of
// its KYV host's machine from the start until the step dies; an address
// that is not dotted IPv4, or one filed for another machine, is an error.
TEST(StartdStep, TheMasterVirtualAddressLivesWithTheStep) {
    // Filing and throwing are separate columns because an empty address does neither.
    struct Case {
        const char *address;
        const char *host;
        bool ok;  // filed
        bool throws;
    };
    struct in_addr other;
    ASSERT_EQ(inet_pton(AF_INET, "10.77.0.9", &other), 1);
    CvMachine *holder = new CvMachine(string("holder"));
    ASSERT_EQ(holder->add_aux_in_addr(other), 0);
    // No address at all: nothing to file, and no error.
    const Case cases[] = {{"10.77.0.1", "kyvhost", true, false},
                          {"not-an-address", "kyvhost", false, true},
                          {"10.77.0.9", "kyvhost", false, true},
                          {"", "kyvhost", false, false}};
    for (const Case &c : cases) {
        Job *job = new Job();
        job->get_ref("test");
        // The submit host serves as the KYV host: the address is expected under a machine of this
        // name.
        job->set_submit_host(string(c.host));
        StartdStep *s = new StartdStep(0);
        s->set_id(string("h.7.0"));
        job->addStep(s);
        s->set_stepType(1);
        s->stepVars()->_flags |= 0x100;
        s->_kyv_virtual_ip = c.address;
        Status *st = s->addMachineStatus("m");
        s->status = st;
        st->state(Status::RUNNING);
        struct in_addr addr;
        // inet_pton answers 1 only for a valid dotted address. For the other texts addr stays
        // unset, so the code below uses it only where the address is dotted.
        const bool dotted = inet_pton(AF_INET, c.address, &addr) == 1;
        bool threw = false;
        try {
            s->setupVirtualMaster();
        } catch (CvError *e) {
            threw = true;
            delete e;
        }
        EXPECT_EQ(threw, c.throws) << c.address;
        if (c.ok) {
            // The lookup returns the machine with a reference counted under the given label, which
            // the caller gives back with rel_ref.
            Machine *m = Machine::find_aux_in_addr(addr, "test");
            ASSERT_NE(m, nullptr) << c.address;
            EXPECT_STREQ(m->name().chars(), c.host);
            m->rel_ref("test");
        }
        // A connection from the address comes from the KYV host meanwhile.
        CvIdentity peer;
        peer.set(CvIdentity::MUNGE, 0, 0, 0);
        peer.setPeer(c.address, c.address);
        if (c.ok) {
            Machine *from = Startd::peerMachine(peer);
            ASSERT_NE(from, nullptr);
            EXPECT_STREQ(from->name().chars(), c.host);
        }
        st->state(Status::COMPLETED);
        // The step dies in the failing cases too, where it must not take away an address it never
        // filed.
        s->step_dies();
        if (c.ok) {
            EXPECT_EQ(Machine::find_aux_in_addr(addr, "test"), nullptr) << "gone with the step";
            EXPECT_STREQ(Startd::peerMachine(peer)->name().chars(), c.address)
                << "the address is its own again";
        }
        if (dotted && c.throws) {
            Machine *m = Machine::find_aux_in_addr(addr, "test");
            EXPECT_EQ(m, holder) << "another machine's address is left alone";
            if (m != nullptr) m->rel_ref("test");
        }
        s->status = nullptr;
        job->rel_ref("test");
    }
    // The address table is shared by the whole process, so the holder's entry is taken out again
    // before other tests run.
    EXPECT_EQ(Machine::remove_aux_in_addr(other), 0);
}

}  // namespace
