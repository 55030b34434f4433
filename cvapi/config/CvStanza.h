// One stanza of the administration file (a machine, class, user, group,
// adapter or cluster; a class's per-user sub-stanza), with typed values.
//
// Values: a keyword the stanza sets has its own value; one it does not set
// takes the value of the "default" stanza of its type (for a class's user
// sub-stanza: the class's "default" sub-stanza, then the "default" class's
// "default" sub-stanza), and at the end of that chain the keyword table's
// default. A bad value in the file was logged and left unset, so it falls
// back the same way.
//
// A stanza is a CvConfig (cvapi/model/CvConfig.h): its name is the
// ConfigContext name, its generation the CvConfig configuration count
// (isCurrent() is true until a reread installs a newer configuration), and
// its sub_type() is its stanza type.
//
// Stanzas are immutable once the configuration that built them is
// installed, and reference counted (Context::get_ref/rel_ref): the
// configuration holds one reference on each; every lookup
// (CvConfigTree::find_stanza, get_stanza, find_substanza, get_substanza)
// hands the caller one more, which the caller gives back with rel_ref. A
// stanza stays valid while referenced, also after a reread replaced its
// configuration.
#ifndef CVAPI_CONFIG_CVSTANZA_H
#define CVAPI_CONFIG_CVSTANZA_H

#include <cstdint>
#include <utility>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/model/CvConfig.h"

struct EXPR;

class CvStanza : public CvConfig {
  public:
    // A stanza with no references yet (the creator takes the first).
    CvStanza(const string &name, int stanza_type, int generation);
    ~CvStanza() override;

    int sub_type() const override { return _stanza_type; }
    const char *type_name() const override { return "CvStanza"; }

    int stanza_type() const { return _stanza_type; }   // CV_Type code
    int generation() const { return config_count(); }  // configuration count that built it
    bool is_default() const { return _name == "default"; }

    // Typed values (see above). Asking for a keyword of another type, or of
    // another scope, answers the zero value (and is a programming error).
    int get_int(CvKeyword kw) const;
    int64_t get_int64(CvKeyword kw) const;
    double get_double(CvKeyword kw) const;
    bool get_bool(CvKeyword kw) const;
    // STRING text, or for other types the text as given; "" when none.
    // Valid while the stanza is referenced.
    const char *get_string(CvKeyword kw) const;
    const EXPR *get_expr(CvKeyword kw) const;
    const std::vector<string> &get_list(CvKeyword kw) const;
    // LIMIT: hard and soft (-1 = none).
    void get_limit(CvKeyword kw, int64_t *hard, int64_t *soft) const;
    // 1 when this stanza itself sets the keyword (not inherited).
    int is_set(CvKeyword kw) const;
    // The value in effect: own, inherited, or the table default.
    const CvKwValue &value(CvKeyword kw) const;

    // User sub-stanza of a class stanza (type CV_CLASS_USER_STANZA):
    // referenced, or null. get_substanza falls back to the "default"
    // sub-stanza, which every class stanza has.
    CvStanza *find_substanza(const char *name, int type) const;
    CvStanza *get_substanza(const char *name, int type) const;
    const std::vector<CvStanza *> &substanzas() const { return _subs; }

    // Fields by their names in the records that copy them.
    int maxjobs() const { return get_int(KW_MAXJOBS); }  // max_steps_running
    int maxqueued() const { return get_int(KW_MAXQUEUED); }
    int maxidle() const { return get_int(KW_MAXIDLE); }
    int max_total_tasks() const { return get_int(KW_MAX_TOTAL_TASKS); }
    int max_reservations() const { return get_int(KW_MAX_USER_RESERVATIONS); }
    int max_reservation_duration() const { return get_int(KW_MAX_RESERVATION_DURATION); }
    int64_t max_reservation_expiration() const { return get_int64(KW_MAX_RESERVATION_EXPIRATION); }
    int fair_shares() const { return get_int(KW_FAIR_SHARES); }
    int priority() const { return get_int(KW_PRIORITY); }
    int max_top_dogs() const { return get_int(KW_CLASS_MAX_TOP_DOGS); }  // class
    bool master_node_requirement() const { return get_bool(KW_MASTER_NODE_REQUIREMENT); }
    int nice() const { return get_int(KW_NICE); }
    int max_jobs_scheduled() const { return get_int(KW_MAX_JOBS_SCHEDULED); }  // machine
    bool master_node_exclusive() const { return get_bool(KW_MASTER_NODE_EXCLUSIVE); }
    bool reservation_permitted() const { return get_bool(KW_RESERVATION_PERMITTED); }

    // References held (Context's count).
    int ref_count() { return display_ref(); }

    // ---- building (CvConfigTree only, before the stanza is shared)
    // Sets a value; a later set of the same keyword replaces it.
    void set_value(CvKeyword kw, const CvKwValue &v);
    // The stanza asked when this one does not set a keyword (referenced).
    void set_defaults(CvStanza *d);
    CvStanza *defaults() const { return _defaults; }
    // Adds a sub-stanza (takes the caller's reference).
    void add_substanza(CvStanza *s);
    // The generation of a configuration being installed.
    void set_generation(int g) { _config_count = g; }

  private:
    const CvKwValue *own(CvKeyword kw) const;

    int _stanza_type;
    std::vector<std::pair<int, CvKwValue>> _values;  // set here, in file order of first setting
    CvStanza *_defaults = nullptr;
    std::vector<CvStanza *> _subs;
};

// The keyword table's default of a keyword, parsed (without $(NAME)
// substitution; the global file's defaults are substituted by the reader).
const CvKwValue &cv_keyword_default(CvKeyword kw);

#endif
