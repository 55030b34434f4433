// Configuration contexts (see CvConfig.h).
#include "cvapi/model/CvConfig.h"

#include "cvapi/base/cvexcept.h"

namespace {

// Tracks one process-wide generation number and lets a stanza compare its own copy with it. A
// stanza takes the number at construction or in make_current; next_config_count then makes the
// earlier copies stale. The number is read and written under one semaphore. The list functions
// pass each name or integer to add_stanza and give back the reference it answers.
int g_config_count = 0;

}  // namespace

int ConfigContext::insert(CV_Specification, Element *value) {
    Element::free_elem(value);
    return 0;
}

void ConfigContext::init_default() {
    cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "0", "CvConfig", __LINE__);
}

Semaphore &CvConfig::config_count_lock() {
    static Semaphore *lock = new Semaphore(1, 0);  // lives as long as the process
    return *lock;
}

CvConfig::AddStanzaFcn CvConfig::_addStanzaFcn = nullptr;

CvConfig::CvConfig() : _config_count(global_config_count()) {}

// The value is consumed whatever do_insert answers, so the caller must not touch it afterwards.
int CvConfig::insert(CV_Specification spec, Element *value) {
    const int rc = do_insert(spec, value);
    Element::free_elem(value);
    return rc;
}

int CvConfig::global_config_count() {
    CV_READ_LOCK(config_count_lock(), "config_count_lock");
    const int n = g_config_count;
    CV_UNLOCK(config_count_lock(), "config_count_lock");
    return n;
}

int CvConfig::next_config_count() {
    CV_WRITE_LOCK(config_count_lock(), "config_count_lock");
    // Copied under the lock: a later read could return another thread's increment.
    const int n = ++g_config_count;
    CV_UNLOCK(config_count_lock(), "config_count_lock");
    return n;
}

int CvConfig::isCurrent() {
    CV_READ_LOCK(config_count_lock(), "config_count_lock");
    const int current = _config_count == g_config_count;
    CV_UNLOCK(config_count_lock(), "config_count_lock");
    return current;
}

void CvConfig::make_current() {
    CV_WRITE_LOCK(config_count_lock(), "config_count_lock");
    // Written under the lock because isCurrent reads it there. With the global at 4, a stanza
    // holding 3 becomes current again.
    _config_count = g_config_count;
    CV_UNLOCK(config_count_lock(), "config_count_lock");
}

int CvConfig::isHybrid(int) { return 0; }

CvConfig *CvConfig::add_stanza(const string &name, int type) {
    return _addStanzaFcn != nullptr ? _addStanzaFcn(name, type) : nullptr;
}

int CvConfig::add_stringlist(Element *list, int type) {
    SimpleVector<string> names(0, 5);
    insert_stringlist(list, names);
    int n = 0;
    for (int i = 0; i < names.size(); ++i) {
        CvConfig *c = add_stanza(names[i], type);
        // Refused names are skipped and not counted: five names with one refusal answer 4.
        if (c == nullptr) continue;
        ++n;
        c->rel_ref(__PRETTY_FUNCTION__);
    }
    return n;
}

int CvConfig::add_intlist(Element *list, int type) {
    SimpleVector<int> values(0, 5);
    insert_intlist(list, values);
    int n = 0;
    for (int i = 0; i < values.size(); ++i) {
        CvConfig *c = add_stanza(string(values[i]), type);
        if (c == nullptr) continue;
        ++n;
        c->rel_ref(__PRETTY_FUNCTION__);
    }
    return n;
}
