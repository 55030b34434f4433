// Class records: construction from the class stanza, the START_CLASS and
// PREEMPT_CLASS rules, the class-tree scan callbacks and rescans.
#include "cm/model/ClassRec.h"

#include <sys/time.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "cm/core/cm.h"
#include "cm/model/StartClassRec.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

const char kAllClasses[] = "allclasses";
const char kDataStage[] = "data_stage";

}  // namespace

// ---- rule texts ----------------------------------------------------------------

namespace {

// Tokens of the rule texts: words (class names, keywords, numbers) and the
// punctuation "(", ")", "<", "&&", ":", "{", "}", ",".
struct RuleLexer {
    explicit RuleLexer(const char *text) : p(text != nullptr ? text : "") {}

    static bool word_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
    }
    // Next token into `tok`; false at the end. A character that is neither
    // a word nor punctuation comes back alone (and fails the parse).
    bool next(std::string &tok) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') return false;
        if (p[0] == '&' && p[1] == '&') {
            tok = "&&";
            p += 2;
            return true;
        }
        if (word_char(*p)) {
            const char *s = p;
            while (word_char(*p)) ++p;
            tok.assign(s, static_cast<size_t>(p - s));
            return true;
        }
        tok.assign(p, 1);
        ++p;
        return true;
    }
    const char *p;
};

bool tokenize(const char *text, std::vector<std::string> &out) {
    RuleLexer lx(text);
    std::string tok;
    while (lx.next(tok)) {
        out.push_back(tok);
        if (out.size() > 4096) return false;  // no configuration needs more
    }
    return true;
}

bool is_number(const std::string &s, int &value) {
    if (s.empty() || s.size() > 10) return false;
    long long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool is_name(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!RuleLexer::word_char(c)) return false;
    return true;
}

bool ieq(const std::string &a, const char *b) { return stricmp(a.c_str(), b) == 0; }

void set_why(string *why, const char *text) {
    if (why != nullptr) *why = text;
}

int method_code(const std::string &w) {
    static const char *const kMethods[] = {"suspend", "vacate", "remove", "systemhold", "userhold"};
    for (int i = 0; i < 5; ++i)
        if (ieq(w, kMethods[i])) return i;
    return -1;
}

}  // namespace

int cv_parse_start_class(const char *text, CvStartClassRule &rule, string *why) {
    rule = CvStartClassRule();
    std::vector<std::string> t;
    if (!tokenize(text, t)) {
        set_why(why, "the rule is too long");
        return 0;
    }
    size_t i = 0;
    bool want_term = true;
    while (i < t.size()) {
        if (!want_term) {
            if (t[i] == "&&") {
                ++i;
                want_term = true;
                continue;
            }
            if (ieq(t[i], "except")) break;
            set_why(why, "\"&&\" or \"except\" expected between terms");
            rule = CvStartClassRule();
            return 0;
        }
        // term: [ "(" ] name "<" count [ ")" ]
        const bool paren = t[i] == "(";
        if (paren) ++i;
        int count = 0;
        if (i + 2 >= t.size() || !is_name(t[i]) || t[i + 1] != "<" || !is_number(t[i + 2], count)) {
            set_why(why, "a term must read (class < count)");
            rule = CvStartClassRule();
            return 0;
        }
        rule.names.push_back(string(t[i].c_str()));
        rule.counts.push_back(count);
        i += 3;
        if (paren) {
            if (i >= t.size() || t[i] != ")") {
                set_why(why, "\")\" expected");
                rule = CvStartClassRule();
                return 0;
            }
            ++i;
        }
        want_term = false;
    }
    if (want_term) {
        set_why(why, rule.names.empty() ? "the rule has no term" : "a term expected after \"&&\"");
        rule = CvStartClassRule();
        return 0;
    }
    if (i < t.size()) {  // "except" name ...
        ++i;
        if (i >= t.size()) {
            set_why(why, "class names expected after \"except\"");
            rule = CvStartClassRule();
            return 0;
        }
        for (; i < t.size(); ++i) {
            if (t[i] == ",") continue;
            if (!is_name(t[i])) {
                set_why(why, "a class name expected after \"except\"");
                rule = CvStartClassRule();
                return 0;
            }
            rule.excluded.push_back(string(t[i].c_str()));
        }
    }
    return 1;
}

int cv_parse_preempt_class(const char *text, CvPreemptClassRule &rule, string *why) {
    rule = CvPreemptClassRule();
    std::vector<std::string> t;
    if (!tokenize(text, t)) {
        set_why(why, "the rule is too long");
        return 0;
    }
    auto fail = [&](const char *reason) {
        set_why(why, reason);
        rule = CvPreemptClassRule();
        return 0;
    };
    // A group head: ALL or ENOUGH followed by "{" or ":".
    auto head_at = [&](size_t k) {
        return k + 1 < t.size() && (ieq(t[k], "ALL") || ieq(t[k], "ENOUGH")) && (t[k + 1] == ":" || t[k + 1] == "{");
    };
    size_t i = 0;
    if (t.empty()) return fail("the rule is empty");
    while (i < t.size()) {
        if (!head_at(i)) return fail("ALL: or ENOUGH: expected");
        const int kind = ieq(t[i], "ALL") ? 0 : 1;
        int method = 0;
        ++i;
        if (t[i] == "{") {
            if (i + 2 >= t.size() || t[i + 2] != "}") return fail("a method in braces expected");
            method = method_code(t[i + 1]);
            if (method < 0) return fail("unknown preempt method");
            i += 3;
        }
        if (i >= t.size() || t[i] != ":") return fail("\":\" expected");
        ++i;
        size_t names = 0;
        while (i < t.size() && !head_at(i)) {
            if (t[i] == ",") {
                ++i;
                continue;
            }
            if (!is_name(t[i])) return fail("a class name expected");
            rule.names.push_back(string(t[i].c_str()));
            rule.kinds.push_back(kind);
            rule.methods.push_back(method);
            ++names;
            ++i;
        }
        if (names == 0) return fail("class names expected after \":\"");
    }
    return 1;
}

namespace {
// The text the global file gives `keyword[class]`, or an empty string.
std::string rule_text(const char *keyword, const char *class_name) {
    std::string key = std::string(keyword) + "[" + (class_name != nullptr ? class_name : "") + "]";
    char *v = CvConfigTree::param(key.c_str());
    std::string out = v != nullptr ? v : "";
    delete[] v;
    return out;
}
}  // namespace

int cv_get_start_class(const char *class_name, CvStartClassRule &rule) {
    rule = CvStartClassRule();
    const std::string text = rule_text("START_CLASS", class_name);
    if (text.empty()) return 0;
    string why;
    if (!cv_parse_start_class(text.c_str(), rule, &why)) {
        dprintfx(D_ALWAYS, "START_CLASS[%s] = %s: %s; the rule is ignored.\n", class_name, text.c_str(), why.chars());
        return 0;
    }
    return 1;
}

int cv_get_preempt_class(const char *class_name, CvPreemptClassRule &rule) {
    rule = CvPreemptClassRule();
    const std::string text = rule_text("PREEMPT_CLASS", class_name);
    if (text.empty()) return 0;
    string why;
    if (!cv_parse_preempt_class(text.c_str(), rule, &why)) {
        dprintfx(D_ALWAYS, "PREEMPT_CLASS[%s] = %s: %s; the rule is ignored.\n", class_name, text.c_str(),
                 why.chars());
        return 0;
    }
    return 1;
}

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
        for (UiLink<ClassRec> *c = pc->classes.first(); c != nullptr && n != nullptr; c = c->next, n = n->next)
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
    const int have = cv_get_start_class(_name, rule);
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
    const int have = cv_get_preempt_class(_name, rule);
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
        step->_rescan_time = static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
        CV_STEP_UNLOCK(step);
    }
}

void cv_btree_scan_log(ClassRec *rec) { dprintfx(D_ALWAYS, "\t\tClass %s\n", rec->name()); }
