// libFuzzer target: the object decoder every daemon runs on the records a
// peer sends (Element::route_decode over one record's bytes). The first
// byte of an input picks the stream's route flag, so the fields that only
// some routes carry are read too. A decode must fail cleanly, never crash,
// leak or read past the record.
//
// With CV_FUZZ_SEEDS=dir the program writes its seed inputs there (real
// encodings of a job and a machine) and ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

// The routes the daemons use: plain, the queue file's, and a few of the
// transactions'.
const unsigned kFlags[] = {0u, 0x26000000u, 0x32000000u, 0x24000003u, 0x2100001fu, 0x82000000u};

Job *sample_job() {
    Job *job = new Job();
    job->set_id("node7.42");
    JobStep *s = new JobStep();
    s->set_id("node7.42.0");
    s->set_stepType(1);
    s->stepVars()->_step_class = "small";
    s->stepVars()->_requirements = "(Arch == \"x86_64\")";
    Node *node = new Node();
    node->set_instances(1, 2);
    Task *t = new Task();
    t->set_num_tasks(4);
    t->set_executable("/bin/true");
    t->set_arguments("-x y");
    node->addTask(t);
    s->addNode(node);
    job->addStep(s);
    return job;
}

void write_seeds(const char *dir) {
    Job *job = sample_job();
    CvMachine machine(string("node7"));
    int n = 0;
    for (unsigned i = 0; i < sizeof kFlags / sizeof kFlags[0]; ++i) {
        for (Element *e : {(Element *)job, (Element *)&machine}) {
            CvMemStream m;
            m.set_route_flag(kFlags[i]);
            if (!Element::route_encode(m, e)) continue;
            std::string bytes(1, (char)i);
            bytes.append(m.data(), m.size());
            fuzz_write_seed(dir, "object", ++n, bytes);
        }
    }
    delete job;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = getenv("CV_FUZZ_SEEDS")) {
        write_seeds(dir);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    CvMemStream m(reinterpret_cast<const char *>(data + 1), size - 1);
    m.set_route_flag(kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])]);
    m.decode();
    Element *e = nullptr;
    if (Element::route_decode(m, e) && e) Element::free_decoded(e);
    return 0;
}
