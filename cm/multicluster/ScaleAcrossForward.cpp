// Requests about distributed scale-across steps, handed on to the main
// cluster (see ScaleAcrossForward.h).
#include "cm/multicluster/ScaleAcrossForward.h"

#include <sys/wait.h>

#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/threads/Process.h"

namespace {

bool plain_word(const char *w)
{
    if (!w || !*w)
        return false;
    for (const char *c = w; *c; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == '_' || *c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The forwarding child; it deletes itself once reaped.
class ForwardProcess : public Process {
public:
    explicit ForwardProcess(const char *command) : _command(command) {}
    void terminated() override
    {
        const int st = status();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", _command.chars());
        delete this;
    }

private:
    string _command;
};

}  // namespace

int process_scale_across_step(cmStep *step, const char *command)
{
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const char *release = ls ? ls->release_dir() : "";
    if (!release || !*release) {
        dprintfx(D_ALWAYS, "RELEASEDIR is empty.\n");
        return 0;
    }
    const string id = step->id();
    dprintfx(D_ALWAYS, "SA: %s scale across step %s.\n", command ? command : "", id.chars());
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->multicluster() || cl->main_cluster().length() == 0 || cl->main_cluster() == cl->name())
        return 0;
    const string main = cl->main_cluster();
    if (!plain_word(command) || !plain_word(id.chars()) || !plain_word(main.chars())) {
        dprintfx(D_ALWAYS, "SA: the %s request for step %s is not forwarded: a name holds characters that are "
                 "not allowed.\n", command ? command : "", id.chars());
        return 0;
    }
    string path(release);
    path += "/bin/";
    path += command;
    dprintfx(D_ALWAYS, "SA: Generated cmd is %s -X %s %s\n", path.chars(), main.chars(), id.chars());
    char *argv[] = {const_cast<char *>(path.chars()), const_cast<char *>("-X"), const_cast<char *>(main.chars()),
                    const_cast<char *>(id.chars()), nullptr};
    ForwardProcess *child = new ForwardProcess(command);
    if (child->spawnv(nullptr, -1, nullptr, path.chars(), argv) != 0) {
        dprintfx(D_ALWAYS, "SA: popen() error! Error in starting the child %s process.\n", command);
        delete child;
        return 0;
    }
    return 1;
}
