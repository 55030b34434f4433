// The class checks of a re-parsed scale-across job (see LmJob.h).
#include <cstdio>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "schedd/store/LmJob.h"

namespace {

// The class's stanza, else the "default" class stanza; null (logged) when
// neither exists. The caller releases it.
CvStanza *class_stanza(const string &cls) {
    CvStanza *c = CvConfigTree::is_configured() ? CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA) : nullptr;
    if (!c && CvConfigTree::is_configured()) c = CvConfigTree::find_stanza("default", CV_CLASS_STANZA);
    if (!c)
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", "LmStep::validWallClockLimit", cls.chars());
    return c;
}

string limit_text(int64_t seconds) {
    string t;
    t.sprintf("%lld seconds", static_cast<long long>(seconds));
    return t;
}

}  // namespace

bool LmStep::validClass(string &errorText) {
    const string cls = stepVars()->_step_class;
    CvStanza *c = CvConfigTree::is_configured() ? CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA) : nullptr;
    const bool allowed = c && c->get_bool(KW_ALLOW_SCALE_ACROSS);
    if (c) c->rel_ref("LmStep::validClass");
    if (allowed) return true;
    errorText.sprintf("Class %s does not allow jobs that require scale-across scheduling.", cls.chars());
    return false;
}

bool LmStep::validWallClockLimit(string &errorText) {
    StepVars *sv = stepVars();
    CvStanza *c = class_stanza(sv->_step_class);
    if (!c) return false;
    int64_t ch = -1, cs = -1;
    c->get_limit(KW_WALL_CLOCK_LIMIT, &ch, &cs);
    c->rel_ref("LmStep::validWallClockLimit");
    const int64_t hard = sv->_wall_clock_limit.hard(), soft = sv->_wall_clock_limit.soft();
    string text, line;
    if (hard != -1 && ch >= 0 && hard > ch) {
        line.sprintf("The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
                     limit_text(hard).chars(), id().chars(), limit_text(ch).chars(), sv->_step_class.chars());
        text += line;
    }
    if (soft != -1 && cs >= 0 && soft > cs) {
        line.sprintf("The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class %s. ",
                     limit_text(soft).chars(), id().chars(), limit_text(cs).chars(), sv->_step_class.chars());
        text += line;
    }
    if (text.length() == 0) return true;
    errorText = text;
    return false;
}
