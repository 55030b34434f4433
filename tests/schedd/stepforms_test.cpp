// The bytes of a job's steps on the wire, in the history file and in the
// job queue file. Varied steps (defaults, limits set, set and cleared, only
// soft, the limits and texts sent only when set) are written through the
// job queue file, read back from it and written again under each route
// flag: every form must be byte for byte the one recorded in
// stepforms_golden.txt, so that peers and stored queue files read what
// they always read, whatever the daemons keep of a step in memory.
//
// CV_STEPFORMS_WRITE=<file> writes the forms this build makes to <file>
// (to record them anew after a deliberate change of a form).
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/queuefile/JobQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/store/LmJob.h"

namespace {

// Gives every case but "defaults" the same ordinary texts, so those cases differ in the class and
// in what they set afterwards. Changing a value here changes the bytes of all of them, and their
// forms would have to be recorded again.
void base_step(StepVars *v, const char *cls) {
    v->_step_class = cls;
    v->_account = "acct";
    v->_group = "staff";
    v->_shell = "/bin/sh";
    v->_iwd = "/home/tester";
    v->_input = "/dev/null";
    v->_output = "/home/tester/out";
    v->_error = "/home/tester/err";
    v->_notify_user = "tester@example";
    v->_requirements = "(Arch == \"x86_64\")";
}

// The steps, each made by a function of its StepVars.
struct StepCase {
    // Part of the key in the golden file, so a renamed case no longer finds its recorded forms.
    const char *name;
    // A plain function pointer: the lambdas in the table can be stored here only because they
    // capture nothing.
    void (*make)(StepVars *);
};

// Each case takes its job number from the queue in the order of this table, and the number goes
// into the job's and the step's ids. Adding cases at the end leaves the turn of the earlier ones
// as it was.
const StepCase kSteps[] = {
    {"defaults", [](StepVars *) {}},
    {"plain", [](StepVars *v) { base_step(v, "small"); }},
    {"limits",
     [](StepVars *v) {
         base_step(v, "large");
         v->_cpu_limit.set_hard(3600);
         v->_cpu_limit.set_soft(3000);
         // Zero is a limit that is set, unlike the -1 with which the next case clears one.
         v->_core_limit.set_hard(0);
         v->_core_limit.set_soft(0);
         // The shift needs a 64-bit operand: 1LL << 33 is 8589934592, beyond an int. Only the hard
         // side is set here and only the soft side on the next line, so the two sides are also
         // tried apart.
         v->_data_limit.set_hard(1LL << 33);
         v->_file_limit.set_soft(1LL << 30);
         v->_rss_limit.set_hard(2LL << 30);
         v->_rss_limit.set_soft(1LL << 30);
         v->_stack_limit.set_hard(8 << 20);
         v->_nproc_limit.set_hard(512);
         v->_locks_limit.set_soft(64);
         v->_sigpending_limit.set_hard(100);
         v->_msgqueue_limit.set_hard(819200);
         v->_nice_limit.set_hard(10);
         v->_ckpt_time_limit.set_hard(600);
         v->_job_cpu_limit.set_hard(7200);
         v->_job_cpu_limit.set_soft(7000);
         v->_wall_clock_limit.set_hard(86400);
         v->_wall_clock_limit.set_soft(80000);
         v->_default_wall_clock_limit.set_hard(3600);
         v->_initial_wall_clock_limit.set_hard(86400);
         v->_initial_wall_clock_limit.set_soft(80000);
         v->_initial_cpu_limit.set_hard(3600);
         v->_initial_rss_limit.set_soft(1LL << 30);
     }},
    {"limits set and cleared",
     [](StepVars *v) {
         base_step(v, "small");
         v->_cpu_limit.set_hard(10);
         // Back to -1 after a real value: the step has had a limit touched but has none in force.
         // The recorded form pins what is written then, whatever the step keeps in memory for such
         // a limit.
         v->_cpu_limit.set_hard(-1);
         v->_wall_clock_limit.set_soft(5);
         v->_wall_clock_limit.set_soft(-1);
         v->_as_limit.set_hard(1 << 30);
         v->_as_limit.set_hard(-1);
     }},
    {"sent only when set",
     [](StepVars *v) {
         base_step(v, "small");
         // 4LL << 30 is 4294967296, one more than 32 bits can hold, so a form that cut the limit
         // short would show.
         v->_as_limit.set_hard(4LL << 30);
         v->_as_limit.set_soft(2LL << 30);
         v->_memlock_limit.set_soft(65536);
         v->_nofile_limit.set_hard(1024);
         v->_nofile_limit.set_soft(1024);
         v->seldomPart()._dstg_dependency = "h.1.0 h.1.1";
         v->seldomPart()._moved_flags = 0x12;
         v->seldomPart()._env_copy = 2;
         v->seldomPart()._bulkxfer = 1;
         v->seldomPart()._ckpt_execute_dir = "/ckpt/run";
         v->seldomPart()._network.insert(string("MPI:sn_single,not_shared,US,HIGH"));
     }},
    {"texts and numbers",
     [](StepVars *v) {
         base_step(v, "medium");
         v->_checkpoint = 5;
         v->seldomPart()._ckpt_dir = "/ckpt";
         v->seldomPart()._ckpt_file = "job.ckpt";
         v->seldomPart()._ckpt_interval = 900;
         v->_comment = "a comment";
         v->_image_size = 123456789;
         v->_hold_type = 1;
         v->_notification = 1;
         v->_preferences = "(Memory > 1024)";
         v->_dependency = "step0 == 0";
         // A fixed time, like the queue date in make_job(), so the bytes do not depend on when the
         // test runs.
         v->_start_date = 1798675200;
         v->_user_priority = 70;
         v->_disk = 4096;
         v->_blocking = 4;
         v->_smt_required = 1;
         v->_mcm_affinity = StepVars::MCM_GIVEN | 0x21;
         v->seldomPart()._rset = "RSET_MCM_AFFINITY";
         v->_flags = 0x10 | StepVars::SV_RESTART;
         v->_vq_shape.set(1, 2, 3);
         v->seldomPart()._vq_size = 32;
         v->seldomPart()._vq_partition = "R00-M0";
         v->seldomPart()._cluster_option = "any";
         v->seldomPart()._cluster_list.insert(string("east"));
         v->seldomPart()._cluster_list.insert(string("west"));
         v->seldomPart()._cluster_metric = 1;
         v->_user_step_data._value = 3;
         v->_user_step_data._text = "user data";
         v->_environment.insert(string("HOME=/home/tester"));
         v->_environment.insert(string("PATH=/bin:/usr/bin"));
     }},
};

// The route flags of the forms: the wire (plain, and a start order's), the
// history file and the job queue file.
const unsigned kFlags[] = {0u, 0x32000001u, unsigned(Step::HISTORY_ROUTE_FLAG),
                           unsigned(Step::QUEUE_FILE_ROUTE_FLAG)};

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable keeps c >> 4 within 0 to 15 for bytes of 0x80 and above, as the
    // index into digits requires: 0xaf gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string form(Job *job, unsigned flag) {
    CvMemStream ms;
    // The flag decides which form is written, so it must be in place before the job is encoded.
    ms.set_route_flag(flag);
    ms.encode();
    Element *e = job;
    EXPECT_TRUE(Element::route_encode(ms, e));
    // An empty stream may have no buffer, and a std::string must not be built from a null pointer.
    // The size is passed because the bytes can contain zeros.
    return std::string(ms.data() ? ms.data() : "", ms.size());
}

std::string key(const char *step, unsigned flag) {
    // Eight hex digits and the terminator fit with room to spare. Flag 0 is padded, so the key of
    // the plain case on the wire is "00000000 plain".
    char f[16];
    snprintf(f, sizeof f, "%08x", flag);
    return std::string(f) + " " + step;
}

// "<flag> <step name>\t<hex>" lines.
std::map<std::string, std::string> golden() {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/tests/schedd/stepforms_golden.txt");
    for (std::string line; std::getline(in, line);) {
        // The key itself contains a space, so a tab parts it from the bytes. Blank lines, lines
        // starting with # and lines without a tab are skipped; of two lines with the same key the
        // later one wins. A file that cannot be opened gives an empty map.
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

class StepForms : public ::testing::Test {
  protected:
    void SetUp() override {
        // Decoding creates jobs and steps through these allocators. They are set for the whole
        // process and TearDown() leaves them in place.
        Job::registerAlloc(LmJob::createLmJob);
        Step::registerAlloc(LmStep::createLmStep);
        // A writable array, because mkdtemp() replaces the X's in place; the name is copied to dir
        // only after that.
        char tmpl[] = "/tmp/corvane-stepforms.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The result is looked at but not acted on: a directory that cannot be removed does not
        // fail the test.
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }

    // A job of one step made by `c`, with fixed ids and times.
    static LmJob *make_job(const StepCase &c, int number) {
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        // The caller gives this reference back with rel_ref("test") when it is done with the job.
        job->get_ref("test");
        job->set_id(("host." + std::to_string(number)).c_str());
        job->set_number(number);
        job->set_owner("tester");
        job->set_submit_host("host.example");
        job->set_queue_date(1798675200);
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(("host." + std::to_string(number) + ".0").c_str());
        st->set_name("step0");
        c.make(st->stepVars());
        job->addStep(st);
        return job;
    }

    std::string dir;
};

TEST_F(StepForms, VariedStepsWriteTheRecordedBytesOnTheWireAndInTheQueueFile) {
    const std::map<std::string, std::string> want = golden();
    const char *write = getenv("CV_STEPFORMS_WRITE");
    if (write == nullptr) {
        // Stops at once with one clear message when the golden file is missing or holds no forms.
        // In write mode an empty file is no obstacle.
        ASSERT_FALSE(want.empty()) << "no recorded forms";
    }
    std::vector<std::string> lines;
    JobQueue queue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
    // Links a record read back later to its case, since forEachRecord() hands over only the number
    // and the bytes.
    std::map<int, const StepCase *> by_number;
    for (const StepCase &c : kSteps) {
        SCOPED_TRACE(c.name);
        const int number = queue.getCluster();
        by_number[number] = &c;
        LmJob *job = make_job(c, number);
        std::string written;
        // Besides storing the job, the call hands back the bytes of the record, which are compared
        // with the job queue file form below.
        ASSERT_EQ(queue.store(job, {}, false, &written), 0);
        for (unsigned flag : kFlags) {
            const std::string k = key(c.name, flag), bytes = hex(form(job, flag));
            // Collected before the comparison, so write mode gets every form and then skips the
            // checks against the old ones.
            lines.push_back(k + "\t" + bytes);
            if (write != nullptr) continue;
            auto it = want.find(k);
            ASSERT_NE(it, want.end()) << k;
            EXPECT_EQ(bytes, it->second) << k << ": as made";
            if (flag == unsigned(Step::QUEUE_FILE_ROUTE_FLAG)) {
                EXPECT_EQ(hex(written), it->second) << k << ": the queue file's record";
            }
        }
        job->rel_ref("test");
    }
    if (write != nullptr) {
        std::ofstream out(write);
        out << "# <route flag> <step>\\t<the job's bytes in hex> (tests/schedd/stepforms_test.cpp)\n";
        for (const std::string &l : lines) out << l << "\n";
        // Write mode ends here. The read-back checks compare with the recorded forms, which may be
        // just the ones being replaced.
        return;
    }
    // Read back from the queue file, each job writes the same bytes again
    // in every form.
    int read = 0;
    // An ASSERT inside the lambda leaves only the lambda, so the other records are still read. The
    // count at the end catches a record that was given up halfway.
    queue.forEachRecord([&](int number, const std::string &bytes) {
        if (by_number.count(number) == 0) return;
        const StepCase &c = *by_number[number];
        SCOPED_TRACE(c.name);
        CvMemStream ms(bytes.data(), bytes.size());
        ms.set_route_flag(Step::QUEUE_FILE_ROUTE_FLAG);
        ms.decode();
        Element *e = nullptr;
        ASSERT_TRUE(Element::route_decode(ms, e));
        Job *job = dynamic_cast<Job *>(e);
        ASSERT_NE(job, nullptr);
        for (unsigned flag : kFlags) {
            const std::string k = key(c.name, flag);
            EXPECT_EQ(hex(form(job, flag)), want.at(k)) << k << ": read back";
            // And through the wire form itself.
            const std::string sent = form(job, flag);
            // The form is decoded under the flag it was written with and encoded once more: a form
            // that leaves something out must still reproduce itself exactly.
            CvMemStream in(sent.data(), sent.size());
            in.set_route_flag(flag);
            in.decode();
            Element *again = nullptr;
            ASSERT_TRUE(Element::route_decode(in, again)) << k;
            Job *j2 = dynamic_cast<Job *>(again);
            ASSERT_NE(j2, nullptr);
            EXPECT_EQ(hex(form(j2, flag)), want.at(k)) << k << ": decoded from its own form";
            delete again;
        }
        delete e;
        ++read;
    });
    // Six cases must have come through every check; a record missing from the file or abandoned
    // early makes the count fall short.
    EXPECT_EQ(read, int(sizeof kSteps / sizeof kSteps[0]));
}

}  // namespace
