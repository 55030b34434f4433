// libFuzzer target: the job command file parser cvsubmit runs on a user's
// file (the statements, continuations, every keyword's value reader, the
// steps built from them). Bad input must end in the parser's own error,
// never a crash or a leak.
//
// With CV_FUZZ_SEEDS=dir the program writes its seed inputs there (the
// sample jobs and one statement of each kind of value) and ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cvapi/base/CvError.h"
#include "cvapi/jcf/JcfParser.h"
#include "cvapi/model/Job.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

int g_fd = -1;
std::string g_path;

const char *const kSeeds[] = {
    "# @ job_name = hello\n# @ output = hello.out\n# @ error = hello.err\n# @ wall_clock_limit = 00:10:00\n"
    "# @ notification = never\n# @ queue\necho hello\n",
    "# @ step_name = produce\n# @ queue\n# @ step_name = consume\n# @ dependency = (produce == 0)\n# @ "
    "queue\n",
    "# @ job_type = parallel\n# @ node = 2,4\n# @ tasks_per_node = 2\n# @ task_geometry = {(0,2) (1,3)}\n"
    "# @ blocking = unlimited\n# @ network.mpi = sn_all,shared,US\n# @ queue\n",
    "# @ resources = ConsumableCpus(3) ConsumableMemory(100 mb)\n# @ node_usage = not_shared\n"
    "# @ nofile_limit = 256\n# @ as_limit = 2gb,1gb\n# @ cpu_limit = 1:00:00\n# @ queue\n",
    "# @ startdate = 12/31/2026 23:59\n# @ hold = user\n# @ environment = A=1; B=2\n"
    "# @ requirements = (Feature == \"gpu\") && \\\n#   (Memory >= 1024)\n# @ queue\n",
    "# @ job_type = velquon\n# @ vq_shape = 1x2x2\n# @ vq_connection = torus\n# @ queue\n",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = getenv("CV_FUZZ_SEEDS")) {
        int n = 0;
        for (const char *s : kSeeds) fuzz_write_seed(dir, "jcf", ++n, s);
        exit(0);
    }
    g_fd = memfd_create("fuzz.cmd", 0);
    if (g_fd < 0) abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != (ssize_t)size) abort();
    JcfContext ctx;
    ctx.user = "tester";
    ctx.group = "staff";
    ctx.cwd = "/home/tester";
    JcfParse parse;
    CvError *err = nullptr;
    if (cvparseM(g_path.c_str(), parse, ctx, &err) == 0) delete parse.job;
    delete err;
    return 0;
}
