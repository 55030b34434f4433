// libFuzzer target: the job queue daemon's queue file as another program
// reads it (cvmovespool, the daemon itself at start): an input is the
// journal of a queue whose base is empty. The journal's whole records are
// read (a damaged one that whole records follow skipped, one that only
// zeros or the end follow cut) and each job record is decoded as the
// daemon decodes it. A damaged journal must be read cleanly, never crash,
// leak or read past its end.
//
// With CV_FUZZ_SEEDS=dir the program writes its seed inputs there (the
// journals of queues holding real jobs) and ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/queuefile/JobQueue.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

std::string g_spool, g_journal;

void no_errors(void *, const char *) {}

std::string make_spool() {
    char tmpl[] = "/tmp/corvane-fuzzq.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return tmpl;
}

Job *sample_job(int number, int steps) {
    Job *job = new Job();
    job->set_id(string("node7.") + string(std::to_string(number).c_str()));
    job->set_number(number);
    for (int i = 0; i < steps; ++i) {
        JobStep *s = new JobStep();
        s->set_id(job->id() + string(".") + string(std::to_string(i).c_str()));
        s->stepVars()->_step_class = "small";
        Node *node = new Node();
        Task *t = new Task();
        t->set_executable("/bin/true");
        node->addTask(t);
        s->addNode(node);
        job->addStep(s);
    }
    return job;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_seeds(const char *dir) {
    for (int n = 1; n <= 3; ++n) {
        const std::string spool = make_spool();
        {
            JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, no_errors, nullptr);
            for (int j = 0; j < n; ++j) {
                Job *job = sample_job(q.getCluster(), j + 1);
                if (q.store(job, 1) != 0) abort();
                delete job;
            }
            if (n == 3) q.remove(1);
        }
        std::string journal = slurp(spool + "/journal.job_queue");
        // The zeros after the last record are the file's unused room.
        while (!journal.empty() && journal.back() == '\0') journal.pop_back();
        fuzz_write_seed(dir, "journal", n, journal);
        if (system(("rm -rf '" + spool + "'").c_str()) != 0) {
        }
    }
    // Jobs with spool files: the second and third of the same executable,
    // whose bytes the first one's record carries.
    const std::string spool = make_spool();
    {
        QueueFile q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, no_errors, nullptr);
        for (int j = 1; j <= 3; ++j) {
            std::vector<QueueFile::SpoolFile> files(2);
            files[0].name = ("job" + std::to_string(j) + ".ickpt.0").c_str();
            files[0].bytes = "\177ELF" + std::string(1000, 'x');
            files[1].name = ("job" + std::to_string(j) + ".jcf").c_str();
            files[1].bytes = "# @ queue\n";
            const int key = q.nextCounter();
            if (key <= 0 || q.putNewRecord(key, "job", 3, files, false) != 0) abort();
        }
    }
    std::string journal = slurp(spool + "/journal.job_queue");
    while (!journal.empty() && journal.back() == '\0') journal.pop_back();
    fuzz_write_seed(dir, "journal", 4, journal);
    if (system(("rm -rf '" + spool + "'").c_str()) != 0) {
    }
}

void remove_spool() {
    if (system(("rm -rf '" + g_spool + "'").c_str()) != 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = getenv("CV_FUZZ_SEEDS")) {
        write_seeds(dir);
        exit(0);
    }
    g_spool = make_spool();
    { JobQueue q((g_spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, no_errors, nullptr); }
    g_journal = g_spool + "/journal.job_queue";
    atexit(remove_spool);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = open(g_journal.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size || close(fd) != 0) abort();
    QueueSnapshot snap;
    string why;
    if (cv_read_queue_snapshot((g_spool + "/job_queue").c_str(), snap, why) != 0) return 0;
    for (const auto &rec : snap.records) {
        CvMemStream m(rec.second.data(), rec.second.size());
        m.set_route_flag(JobQueue::ROUTE_FLAG);
        m.decode();
        Element *e = nullptr;
        if (Element::route_decode(m, e) && e) Element::free_decoded(e);
    }
    return 0;
}
