// The class checks of a re-parsed scale-across job (see LmJob.h).
#include <cstdio>
#include <cstring>
#include <vector>

#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "schedd/store/LmJob.h"

namespace {

// The class's stanza, else the "default" class stanza; null (logged) when
// neither exists. The caller releases it.
CvStanza *class_stanza(const string &cls) {
    // The wanted class is looked up first and "default" only when that lookup gives nothing, so a
    // class with a stanza of its own is not mixed with the default one. Without a configuration
    // both lookups are skipped and the result is null.
    CvStanza *c =
        CvConfigTree::is_configured() ? CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA) : nullptr;
    if (!c && CvConfigTree::is_configured()) c = CvConfigTree::find_stanza("default", CV_CLASS_STANZA);
    if (!c)
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", "LmStep::validWallClockLimit",
                 cls.chars());
    return c;
}

string limit_text(int64_t seconds) {
    string t;
    return FormatTimeLimit(t, seconds);
}

// Used to leave the master task of a step of type 1 out when class defaults are handed to tasks.
bool master_of_parallel(LmStep *st, Task *t) {
    return st->stepType() == 1 && t->task_type() == Task::TASK_MASTER;
}

// The class's default requirements of one kind, as its stanza lists them
// ("name(count)" entries); the entries that do not parse are left out.
std::vector<CvResourceEntry> class_defaults(CvStanza *c, CvKeyword kw) {
    // A null stanza gives an empty list, which applyDefaultResources takes as "nothing to add" for
    // that kind.
    std::vector<CvResourceEntry> out;
    if (!c) return out;
    for (const string &entry : c->get_list(kw)) {
        std::vector<CvResourceEntry> one;
        if (cv_parse_resource_statement(entry.chars(), one) != 0) continue;
        for (const CvResourceEntry &e : one)
            if (!(e.name_flags & CvResourceEntry::NAME_INVALID) &&
                !(e.amount_flags & CvResourceEntry::AMOUNT_INVALID))
                out.push_back(e);
    }
    return out;
}

}  // namespace

// Unlike class_stanza, this does not fall back to the "default" stanza: a class without its own
// stanza is refused with the same message as one that does not allow scale-across.
bool LmStep::validClass(string &errorText) {
    const string cls = stepVars()->_step_class;
    CvStanza *c =
        CvConfigTree::is_configured() ? CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA) : nullptr;
    const bool allowed = c && c->get_bool(KW_ALLOW_SCALE_ACROSS);
    if (c) c->rel_ref("LmStep::validClass");
    if (allowed) return true;
    dprintfToBuf(errorText, 3, "Class %s does not allow jobs that require scale-across scheduling.\n",
                 cls.chars());
    return false;
}

// Checks the hard and the soft limit independently and gathers both complaints, so errorText can
// carry two sentences. With a class hard limit of 3600 seconds a step asking for 7200 fails, while
// one asking for exactly 3600 passes.
bool LmStep::validWallClockLimit(string &errorText) {
    StepVars *sv = stepVars();
    CvStanza *c = class_stanza(sv->_step_class);
    // Here errorText stays untouched; the reason is only in the log.
    if (!c) return false;
    // Preset to -1, so a limit that get_limit leaves alone counts as no limit in the tests below,
    // which need a class value of 0 or more.
    int64_t ch = -1, cs = -1;
    c->get_limit(KW_WALL_CLOCK_LIMIT, &ch, &cs);
    c->rel_ref("LmStep::validWallClockLimit");
    const int64_t hard = sv->_wall_clock_limit.hard(), soft = sv->_wall_clock_limit.soft();
    string text, line;
    if (hard != -1 && ch >= 0 && hard > ch) {
        line.sprintf(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class "
            "%s. ",
            limit_text(hard).chars(), id().chars(), limit_text(ch).chars(), sv->_step_class.chars());
        text += line;
    }
    if (soft != -1 && cs >= 0 && soft > cs) {
        line.sprintf(
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class "
            "%s. ",
            limit_text(soft).chars(), id().chars(), limit_text(cs).chars(), sv->_step_class.chars());
        text += line;
    }
    if (text.length() == 0) return true;
    errorText = text;
    return false;
}

void LmStep::applyClassDefaultResources() {
    if (!CvConfigTree::is_configured()) return;
    CvStanza *c = CvConfigTree::find_stanza(stepVars()->_step_class.chars(), CV_CLASS_STANZA);
    if (!c) return;  // a class without a stanza of its own has no defaults
    // Both lists are built before the stanza is released, because class_defaults reads from it.
    const std::vector<CvResourceEntry> task = class_defaults(c, KW_RESOURCES);
    const std::vector<CvResourceEntry> node = class_defaults(c, KW_NODE_RESOURCES);
    c->rel_ref("LmStep::applyClassDefaultResources");
    applyDefaultResources(task, node);
}

// Works in two passes: the first looks over the whole step for requests, the second adds defaults.
// One node's own request therefore stops that kind of default for the other nodes too. If the
// second of two nodes asks for a resource other than RDMA, neither node gets the node defaults.
void LmStep::applyDefaultResources(const std::vector<CvResourceEntry> &task,
                                   const std::vector<CvResourceEntry> &node) {
    if (task.empty() && node.empty()) return;
    // What the step asks for itself: a node requirement other than RDMA
    // (that exact name) stops the node defaults, any task requirement the
    // task defaults.
    bool nodeRequest = false, taskRequest = false;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) {
        UiLink<CvResourceReq> *rc = nullptr;
        for (CvResourceReq *r = n->nodeResourceReqs().next(rc); r != nullptr;
             r = n->nodeResourceReqs().next(rc))
            if (strcmp(r->name().chars(), "RDMA") != 0) nodeRequest = true;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc))
            if (t->resourceReqs().count() > 0) taskRequest = true;
    }
    // Decided before anything is inserted, so defaults added to one node are not mistaken for the
    // step's own request.
    const bool addNode = !node.empty() && !nodeRequest, addTask = !task.empty() && !taskRequest;
    nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) {
        if (addNode)
            for (const CvResourceEntry &e : node)
                n->nodeResourceReqs().insert_last(new CvResourceReq(e.name, static_cast<uint64_t>(e.amount)));
        if (!addTask) continue;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            // The master gets no defaults here, yet its own requirements did count as a task
            // request in the first pass.
            if (master_of_parallel(this, t)) continue;
            for (const CvResourceEntry &e : task) t->addResourceReq(e.name, static_cast<uint64_t>(e.amount));
        }
    }
}
