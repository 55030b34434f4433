// cv_kivo-restart: restarts a job step from its current checkpoint (the
// link ckpt_current beside the step's checkpoint directories) under the
// checkpoint library; the per-node program's argument line goes to the
// standard output as for cv_kivo-execute. Exit 0, or 1 (reported on the
// standard error) after the clean-up.
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "nodetools/kivo.h"

const char *const cmdName = "cv_kivo-restart";

namespace {

// The checkpoint of the step: the checkpoint file when it is absolute,
// else the checkpoint directory and the file; then "/ckpt_current".
string restart_directory(Step *step) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    StepVars *sv = js ? js->stepVars() : nullptr;
    string dir;
    if (sv != nullptr) {
        if (sv->seldom()._ckpt_file.chars()[0] == '/')
            dir = sv->seldom()._ckpt_file;
        else
            dir = sv->seldom()._ckpt_dir + "/" + sv->seldom()._ckpt_file;
    }
    dir += "/ckpt_current";
    return dir;
}

int restart(Job *job, int count, char **nodes) {
    static const char *const tag = "kivo_restart.main";
    UiLink<Step> *cursor = nullptr;
    Step *step = job->getFirstStep(cursor);
    if (step == nullptr) {
        reportFailure("Unable to get the Step object.\n");
        return 1;
    }
    step->get_ref(tag);
    int result = 1;
    if (!step->ckptJobId().empty()) dprintfx(D_ALWAYS, "jobid is %s\n", step->ckptJobId().chars());
    if (step->ckptJobId().empty()) {
        reportFailure("Unable to get jobid.\n");
    } else if (step->_primary_network.empty()) {
        reportFailure("Unable to get physnet.\n");
    } else {
        dprintfx(D_ALWAYS, "physnet is %s\n", step->_primary_network.chars());
        const string dir = restart_directory(step);
        dprintfx(D_ALWAYS, "ckpt_dir is %s\n", dir.chars());
        _kivo_cfg_t config;
        try {
            loadKivoLibrary();
            setupKivoConfig(&config);
            kivo_err_t *rc = kivo_func.kivo_restart(
                step->ckptJobId().chars(), step->_primary_network.chars(), count, nodes, dir.chars(), &config,
                kivo_init_callback, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (rc != nullptr)
                reportFailure("kivo_restart returns %s: %s\n", rc->code ? rc->code : "",
                              rc->message ? rc->message : "");
            else
                result = 0;
        } catch (CvError *e) {
            reportError(e);
        }
    }
    step->rel_ref(tag);
    return result;
}

}  // namespace

int main() {
    setupPrinters();
    Job *job = nullptr;
    int count = 0;
    char **nodes = nullptr, **vnodes = nullptr;
    if (readJobAndNodes(job, count, nodes, vnodes) != 0) return 1;
    const int result = restart(job, count, nodes);
    freeNodeList(count, nodes, vnodes);
    job->rel_ref("cv_get_job_info");
    closeKivoLibrary();
    return result;
}
