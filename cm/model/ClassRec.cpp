// Class records: construction from the class stanza, the START_CLASS and
// PREEMPT_CLASS rules, the class-tree scan callbacks and rescans.
#include "cm/model/ClassRec.h"

#include <sys/time.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "cm/core/cm.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

const char kAllClasses[] = "allclasses";
const char kDataStage[] = "data_stage";

}  // namespace

// ---- ClassRec ------------------------------------------------------------------
//
// Why the rule readers never create class records. The records are built
// inside classpath.do_get, between its search and its insertion at the
// searched place, and the rules are reread inside classpath.scan, which must
// not see the tree change: a record made and inserted from there would
// leave the caller's search path stale (the new class inserted out of
// order) or break the walk, and two classes whose rules name each other
// would construct each other without end. So the readers only look classes
// up, on a search path of their own (the caller's path stays where it
// was), and a class made later links itself into the preempt rules that
// named it before it existed.

namespace {

// The class record of that name in the class tree, without creating one;
// `self` when the name is the record's own (it is not in the tree yet while
// it is being built). The caller holds "classpath" or the tree is idle.
ClassRec *find_class(const char *name, ClassRec *self) {
    if (strcmpx(name, self->name()) == 0) return self;
    if (cm::thecm == nullptr) return nullptr;
    BT_Path::Path path(0, 5);
    return cm::thecm->classpath.do_find(path, const_cast<char *>(name));
}

// Fills `rec` into every other record's preempt rule entry that names it
// and has no record yet.
void link_into_rules(ClassRec *rec) {
    if (cm::thecm == nullptr || strcmpx(rec->name(), kAllClasses) == 0) return;
    BTreePath walk(&cm::thecm->classpath.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        ClassRec *other = static_cast<ClassRec *>(e);
        if (other == rec || other->preempt_class == nullptr) continue;
        PreemptClassRec *pc = other->preempt_class;
        UiLink<string> *n = pc->names.first();
        for (UiLink<ClassRec> *c = pc->classes.first(); c != nullptr && n != nullptr;
             c = c->next, n = n->next)
            if (c->element == nullptr && strcmpx(n->element->chars(), rec->name()) == 0) c->element = rec;
    }
}

}  // namespace

ClassRec::ClassRec(char *name)
    : _name(strdupx(name != nullptr ? name : "")),
      flags(0),
      data_stage(stricmp(_name, kDataStage) == 0 ? 1 : 0),
      steps_running(AMOUNT_USED),
      num_node_avail(AMOUNT_AVAILABLE),
      num_init_avail(AMOUNT_AVAILABLE),
      cur_total_tasks(AMOUNT_USED),
      preempt_pass(0),
      maxjobs(-1),
      max_top_dogs(0),
      top_dogs(0),
      domain(0),
      max_total_tasks(-1),
      preempt_class(nullptr),
      start_class(nullptr),
      waiting_queue(step_prio_compare),
      not_queued_queue(step_prio_compare) {
    CvStanza *stanza = CvConfigTree::get_stanza(_name, CV_CLASS_STANZA);
    if (stanza == nullptr) dprintfx(D_ALWAYS, "ClassRec: Class stanza is NULL.\n");
    takeLimits(stanza);
    if (stanza != nullptr && stanza->master_node_requirement()) flags |= CLASS_MASTER_NODE;
    dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", _name, max_total_tasks);
    if (stanza != nullptr) stanza->rel_ref("ClassRec::ClassRec(char*)");
    readPreemptClass();
    readStartClass();
    link_into_rules(this);
}

ClassRec::~ClassRec() {
    delete preempt_class;
    delete start_class;
    delete[] _name;
}

void ClassRec::takeLimits(CvStanza *stanza) {
    if (stanza != nullptr) {
        maxjobs = stanza->maxjobs();
        max_top_dogs = stanza->max_top_dogs();
        max_total_tasks = stanza->max_total_tasks();
    } else {
        // No configuration installed: the keyword table's defaults.
        maxjobs = static_cast<int>(cv_keyword_default(KW_MAXJOBS).i);
        max_top_dogs = static_cast<int>(cv_keyword_default(KW_CLASS_MAX_TOP_DOGS).i);
        max_total_tasks = static_cast<int>(cv_keyword_default(KW_MAX_TOTAL_TASKS).i);
    }
}

void ClassRec::readStartClass() {
    CvStartClassRule rule;
    CvCluster *cl = CvConfigTree::cluster();
    const int have = cl != nullptr && cl->getCMStartclass(_name, rule);
    delete start_class;
    start_class = nullptr;
    if (!have) return;
    StartClassRec *rec = new StartClassRec;
    for (size_t i = 0; i < rule.names.size(); ++i) {
        const string &n = rule.names[i];
        rec->names.insert_last(new string(n));
        rec->counts.insert(rule.counts[i]);
        ClassRec *cls = nullptr;
        if (stricmp(n.chars(), kAllClasses) != 0) cls = find_class(n.chars(), this);
        rec->classes.insert_last(cls);
    }
    for (const string &x : rule.excluded) rec->excluded.insert_last(new string(x));
    if (rec->names.count() > 0)
        start_class = rec;
    else
        delete rec;
}

void ClassRec::readPreemptClass() {
    CvPreemptClassRule rule;
    CvCluster *cl = CvConfigTree::cluster();
    const int have = cl != nullptr && cl->getPreemptclass(_name, rule);
    delete preempt_class;
    preempt_class = nullptr;
    if (!have) return;
    PreemptClassRec *rec = new PreemptClassRec;
    for (size_t i = 0; i < rule.names.size(); ++i) {
        const string &n = rule.names[i];
        if (strcmpx(n.chars(), kDataStage) == 0) continue;
        rec->names.insert_last(new string(n));
        rec->rule_kinds.insert(rule.kinds[i]);
        rec->methods.insert(rule.methods[i]);
        rec->positions.insert(static_cast<int>(i));
        // A class without a record yet stays null here; its record, when
        // it is made, fills itself in (see link_into_rules).
        ClassRec *cls = nullptr;
        if (strcmpx(n.chars(), kAllClasses) != 0) cls = find_class(n.chars(), this);
        rec->classes.insert_last(cls);
    }
    if (rec->classes.count() > 0)
        preempt_class = rec;
    else
        delete rec;
}

void ClassRec::reconfig(ClassRec *rec, void *a, void *b) {
    if (rec == nullptr || a != nullptr || b != nullptr)
        cvexcept("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void *>(rec), a, b);
    CvStanza *stanza = CvConfigTree::get_stanza(rec->_name, CV_CLASS_STANZA);
    if (stanza == nullptr) dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
    if (stanza != nullptr)
        rec->maxjobs = stanza->maxjobs();
    else
        rec->maxjobs = static_cast<int>(cv_keyword_default(KW_MAXJOBS).i);
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", rec->_name);
    if (stanza != nullptr) {
        rec->max_top_dogs = stanza->max_top_dogs();
        rec->max_total_tasks = stanza->max_total_tasks();
    } else {
        rec->max_top_dogs = static_cast<int>(cv_keyword_default(KW_CLASS_MAX_TOP_DOGS).i);
        rec->max_total_tasks = static_cast<int>(cv_keyword_default(KW_MAX_TOTAL_TASKS).i);
    }
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->_name, rec->max_total_tasks);
    rec->readPreemptClass();
    rec->readStartClass();
    const bool master = stanza != nullptr && stanza->master_node_requirement();
    if (master && !(rec->flags & CLASS_MASTER_NODE)) {
        rec->rescan_class();
        rec->flags |= CLASS_MASTER_NODE;
    } else if (!master && (rec->flags & CLASS_MASTER_NODE)) {
        rec->rescan_class();
        rec->flags &= ~CLASS_MASTER_NODE;
    }
    if (stanza != nullptr) stanza->rel_ref("static void ClassRec::reconfig(ClassRec*, void*, void*)");
}

void ClassRec::set_scan_off(ClassRec *rec, void *a, void *b) {
    if (rec == nullptr || a != nullptr || b != nullptr)
        cvexcept("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void *>(rec), a, b);
    rec->flags &= ~CLASS_RESCAN;
}

void ClassRec::scan(ClassRec *rec, void *steps, void *scanner) {
    if (rec == nullptr || steps == nullptr || scanner == nullptr)
        cvexcept("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void *>(rec), steps, scanner);
    Vector<cmStep *> *list = static_cast<Vector<cmStep *> *>(steps);
    ScanSteps *s = static_cast<ScanSteps *>(scanner);
    // The collecting rule of the step scans: a step the scanner accepts is
    // appended with a reference (no tag) for the collection. A walk of its
    // own per queue: collecting changes neither queue.
    StepQueue *queues[] = {&rec->waiting_queue, &rec->not_queued_queue};
    for (StepQueue *q : queues) {
        BTreePath walk(&q->tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *step = static_cast<cmStep *>(e);
            if (!s->check_step(step)) continue;
            step->get_ref(nullptr);
            list->insert(step);
        }
    }
}

void ClassRec::rescan_class() {
    flags |= CLASS_RESCAN;
    const time_t start = cm::thecm != nullptr ? cm::thecm->startTime() : 0;
    BTreePath walk(&waiting_queue.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmStep *step = static_cast<cmStep *>(e);
        CV_STEP_WRITE_LOCK(step);
        struct timeval now;
        gettimeofday(&now, nullptr);
        step->_rescan_time =
            static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
        CV_STEP_UNLOCK(step);
    }
}

void cv_btree_scan_log(ClassRec *rec) { dprintfx(D_ALWAYS, "\t\tClass %s\n", rec->name()); }
