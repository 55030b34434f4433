// cv_kivo-execute: starts a job step under the checkpoint library. The
// starter runs it (no command line) before the step's master task; the
// library hands the argument line of its per-node program to the callback,
// which writes it on the standard output; the program stays while the
// library's call runs. COOPERATE set to 0 asks the library for no
// cooperation. Exit 0, or 1 at the first failure (reported on the
// standard error).
#include <cstdlib>

#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "nodetools/kivo.h"

const char *const cmdName = "cv_kivo-execute";

int main() {
    setupPrinters();
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\t%s\n", cmdName);
    dprintfx(D_ALWAYS, "\n");
    Job *job = nullptr;
    int count = 0;
    char **nodes = nullptr, **vnodes = nullptr;
    if (readJobAndNodes(job, count, nodes, vnodes) != 0) return 1;
    UiLink<Step> *cursor = nullptr;
    Step *step = job->getFirstStep(cursor);
    if (step == nullptr) {
        reportFailure("Unable to get Step object.\n");
        return 1;
    }
    if (step->ckptJobId().empty()) {
        reportFailure("Unable to get the jobid.\n");
        return 1;
    }
    if (step->_primary_network.empty()) {
        reportFailure("Unable to get the physnet.\n");
        return 1;
    }
    if (step->_virtual_netmask.empty()) {
        reportFailure("Unable to get the vipserver netmask.\n");
        return 1;
    }
    const char *coop = getenv("COOPERATE");
    const bool cooperate = coop == nullptr || atoi(coop) != 0;
    dprintfx(D_ALWAYS, "Done processing Job object:\n");
    dprintfx(D_ALWAYS, "   jobid: %s\n", step->ckptJobId().chars());
    dprintfx(D_ALWAYS, "   physnet: %s\n", step->_primary_network.chars());
    dprintfx(D_ALWAYS, "   cooperate: %s\n", cooperate ? "true" : "false");
    dprintfx(D_ALWAYS, "   vmask: %s\n", step->_virtual_netmask.chars());
    dprintfx(D_ALWAYS, "   node count is %d.\n", count);
    for (int i = 0; i < count; ++i) dprintfx(D_ALWAYS, "      nodes[%d] = %s\n", i, nodes[i]);
    for (int i = 0; i < count; ++i) dprintfx(D_ALWAYS, "      vnodes[%d] = %s\n", i, vnodes[i]);
    _kivo_cfg_t config;
    setupKivoConfig(&config);
    try {
        loadKivoLibrary();
    } catch (CvError *e) {
        reportError(e);
        return 1;
    }
    kivo_err_t *rc =
        kivo_func.kivo_execute(step->ckptJobId().chars(), step->_primary_network.chars(), cooperate ? 0 : 1,
                               0, count, nodes, step->_virtual_netmask.chars(), vnodes, &config,
                               kivo_init_callback, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != nullptr) {
        reportFailure("kivo_execute returns %s: %s\n", rc->code ? rc->code : "",
                      rc->message ? rc->message : "");
        return 1;
    }
    closeKivoLibrary();
    return 0;
}
