// Configuration contexts: the base of every stanza of the configuration
// (machines, classes, users, groups, adapters, clusters).
//
// ConfigContext holds the stanza's name and the default answers of a
// stanza that does not travel: encode, fetch by code and insert answer 0,
// do_insert 1; fetch by name is Context's (the field table).
//
// CvConfig adds the stanza's configuration generation: a stanza is current
// while its generation equals the process's global generation, which the
// configuration reader raises on each reread. The global generation is read
// and written under the lock "config_count_lock".
//
// The configuration tree itself (stanzas by name and type) is the
// configuration reader's. Code here that must register entries in it
// (CvMachine's feature and pool lists) calls add_stanza, add_stringlist and
// add_intlist, which forward to the hook the reader installs
// (CvConfig::_addStanzaFcn); without a hook nothing is registered.
#ifndef CVAPI_MODEL_CVCONFIG_H
#define CVAPI_MODEL_CVCONFIG_H

#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class CvCluster;
struct _record_list;

class ConfigContext : public Context {
  public:
    ConfigContext() {}
    ~ConfigContext() override {}

    int do_insert(CV_Specification spec, Element *value) override { return 1; }
    // Frees the value (the insert contract) and answers 0.
    int insert(CV_Specification spec, Element *value) override;
    int encode(CvStream &s) override { return 0; }
    Element *fetch(CV_Specification spec) override { return nullptr; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    virtual int append(CV_Specification spec, Element *value) { return 0; }
    virtual void init(const string &name) { _name = name; }
    virtual int verify() { return 0; }
    virtual int default_is_initialized() { return 0; }
    void do_init() override {}
    virtual string getMyName() { return _name; }
    // A string element of the name (the caller's).
    Element *key() override { return Element::allocate_string(_name); }
    int matches(Element *key) override { return 0; }
    int enableRoute() override { return 1; }
    int fetch_reference(NameRef *ref) override { return 0; }
    // Stanza types asked for defaults override it; reaching this one is a
    // programming error that ends the process.
    virtual void init_default();

    const string &name() const { return _name; }

  protected:
    string _name;
};

class CvConfig : public ConfigContext {
  public:
    typedef CvConfig *(*AddStanzaFcn)(const string &name, int type);

    CvConfig();
    ~CvConfig() override {}

    // The virtual do_insert, then the value's deallocate().
    int insert(CV_Specification spec, Element *value) override;
    virtual void clearSubstanzas() {}
    void clear() override {}
    virtual void saveConfigFileStatus() {}
    virtual void processTessel(CvCluster *cluster, _record_list *records) {}
    // True while the stanza's generation is the global one (read under
    // "config_count_lock", shared, traced).
    virtual int isCurrent();
    // More than one reference is held.
    virtual int inUse() { return display_ref() > 1; }
    virtual int merge(CvConfig *other) { return 1; }
    virtual CvConfig *getDynamicMachine() { return nullptr; }
    virtual int isUptoDate() { return 0; }
    virtual Element *select_substanza_list(CV_Type type) { return nullptr; }
    Element *fetch(CV_Specification spec) override { return nullptr; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    virtual int reInit() { return 1; }

    int config_count() const { return _config_count; }
    // Marks the stanza as read in the current generation.
    void make_current();

    // The global generation (under "config_count_lock").
    static int global_config_count();
    // Raises the global generation by one (exclusively under the lock);
    // answers the new value. Every stanza is then out of date until made
    // current.
    static int next_config_count();
    static Semaphore &config_count_lock();

    // 1 for stanza types that are built from several sources (none of the
    // types this library defines).
    static int isHybrid(int type);

    // Finds or creates the configuration entry of a type and name and
    // answers it with a reference for the caller (null when no configuration
    // tree is installed or it refuses).
    static CvConfig *add_stanza(const string &name, int type);
    // Registers each string of a string (array) element, or the decimal text
    // of each integer of an integer (array) element, as an entry of the
    // type; answers the number registered.
    static int add_stringlist(Element *list, int type);
    static int add_intlist(Element *list, int type);
    static AddStanzaFcn _addStanzaFcn;

  protected:
    int _config_count;
};

#endif
