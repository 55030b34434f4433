// Consumable resources: an amount of something a machine (or the whole
// cluster, for floating resources) has, that steps consume while they run
// ("ConsumableCpus", "ConsumableMemory", a licence count ...), and what a
// task asks of them.
//
// Configuration: a machine stanza's `resources` and the global
// FLOATING_RESOURCES are lists of "name(amount)" entries; the amount of
// ConsumableCpus may be the reserved word ALL (the machine's processor
// count, set by its execution daemon's report). Amounts are unsigned 64-bit.
//
// Accounting: `used` is a ResourceAmountUnsigned (real, one amount per
// virtual space, and the requirement of the step under test); consume()
// adds to it and files the amount under the step's id, deleteUsage(step)
// gives back everything that step consumed. What is free is total - used.
//
// Locking: none here; the owner (machine lock, or the negotiator thread for
// the cluster) serialises access.
#ifndef CVAPI_MODEL_RESOURCE_H
#define CVAPI_MODEL_RESOURCE_H

#include <cstdint>
#include <map>
#include <vector>

#include "common/ResourceAmount.h"
#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class CvResource : public Context {
  public:
    CV_FIELDS(CvResource);

    enum { KIND_CONSUMABLE = 1, KIND_PREEMPTABLE = 2 };

    CvResource() {}
    CvResource(const string &name, uint64_t amount)
        : _name(name), _total(int64_t(amount)), _initial(int64_t(amount)) {}
    ~CvResource() override {}

    int sub_type() const override { return CV_RESOURCE; }
    const char *type_name() const override { return "CvResource"; }

    const string &name() const { return _name; }
    int kind() const { return _kind; }
    void setKind(int k) { _kind = k; }
    // The configured amount and the amount now available to steps (the
    // execution daemon's report may bound the second below the first).
    uint64_t initial() const { return uint64_t(_initial); }
    void initial(uint64_t v) { _initial = int64_t(v); }
    uint64_t total() const { return uint64_t(_total); }
    void setTotal(uint64_t v) { _total = int64_t(v); }
    // Both amounts at once.
    void setAmounts(uint64_t v) { _total = _initial = int64_t(v); }
    bool configuredAll() const { return _configured_all != 0; }
    void setConfiguredAll(int on) { _configured_all = on; }
    int changed() const { return _changed; }
    void setChanged(int on) { _changed = on; }

    ResourceAmountUnsigned<uint64_t, int64_t> &used() { return _used; }
    uint64_t usedNow() const { return _used.getReal(); }
    // total - used now, 0 when used exceeds total.
    uint64_t available() const;

    // Takes `amount` for the step `step_id` (added to what it holds). `used`
    // stops at the largest amount; the step then holds only what was added.
    void consume(uint64_t amount, const string &step_id);
    // Gives back all that the step holds; answers how much that was.
    uint64_t deleteUsage(const string &step_id);
    uint64_t amountUsedByStep(const string &step_id) const;
    // Drops the records of steps that hold nothing.
    void scrub();
    int stepsHolding() const { return static_cast<int>(_by_step.size()); }
    // "name(used/total)".
    string usageString() const;
    // The listings' text of the resource: its name, "*" when
    // `schedule_by_resources` is given and does not name it, "+" when its
    // total is the machine's own count (ALL), then "(available,total)".
    // Answers the marks set: 1 for "*", 2 for "+". The amount available is
    // what the holder of the resource reported in use when that is more
    // than this copy accounts (a decoded machine query answer).
    int display(string &text, const Vector<string> *schedule_by_resources) const;
    // The amount in use travels in the machine query's answer only.
    int encodeUsed(CvStream &s, const CvField &f);
    int decodeUsed(CvStream &s, const CvField &f);

    // Resolution (see CvCluster's resolution family): the amount set aside
    // by the requirements resolved against this resource since the last
    // resetResolving(). free for a resolution = available() - that.
    uint64_t resolving() const { return _resolving; }
    void resetResolving() { _resolving = 0; }
    // Sets `amount` aside when that much is free: true, else false and
    // nothing changes.
    bool setAside(uint64_t amount);
    void giveBackAside(uint64_t amount) { _resolving = amount > _resolving ? 0 : _resolving - amount; }

  protected:
    string _name;
    int _kind = KIND_PREEMPTABLE;  // a preempted step gives it back
    int64_t _total = 0;
    int64_t _initial = 0;
    int _configured_all = 0;
    int _changed = 0;
    ResourceAmountUnsigned<uint64_t, int64_t> _used;
    std::map<string, uint64_t> _by_step;
    uint64_t _resolving = 0;
    uint64_t _reported_used = 0;
};

// One task's requirement of one resource, per task instance.
class CvResourceReq : public Context {
  public:
    CV_FIELDS(CvResourceReq);

    CvResourceReq() {}
    CvResourceReq(const string &name, uint64_t amount) : _name(name), _amount(int64_t(amount)) {}
    ~CvResourceReq() override {}

    int sub_type() const override { return CV_RESOURCE_REQ; }
    const char *type_name() const override { return "CvResourceReq"; }

    const string &name() const { return _name; }
    uint64_t amount() const { return uint64_t(_amount); }
    void set_amount(uint64_t v) { _amount = int64_t(v); }

    // Resolution state at the requirement's current multiprogramming level:
    // REQ_NONE nothing to resolve, REQ_UNRESOLVED still to be resolved,
    // REQ_RESOLVED set aside on resolvedOn() (resolvedAmount() of it).
    enum { REQ_NONE = 0, REQ_UNRESOLVED = 1, REQ_RESOLVED = 2 };
    void set_mpl_id(int id) { _mpl_id = id < 0 ? 0 : id; }
    int state() const { return _mpl_id < int(_states.size()) ? _states[size_t(_mpl_id)] : REQ_NONE; }
    void set_state(int st) {
        if (_mpl_id >= int(_states.size())) _states.resize(size_t(_mpl_id) + 1, REQ_NONE);
        _states[size_t(_mpl_id)] = st;
    }
    // The state at every level (index: the level).
    const std::vector<int> &states() const { return _states; }
    CvResource *resolvedOn() const { return _resolved_on; }
    uint64_t resolvedAmount() const { return _resolved_amount; }
    void setResolved(CvResource *r, uint64_t amount) {
        _resolved_on = r;
        _resolved_amount = amount;
    }

  protected:
    string _name;
    int64_t _amount = 0;
    int _mpl_id = 0;
    std::vector<int> _states;
    CvResource *_resolved_on = nullptr;  // not owned
    uint64_t _resolved_amount = 0;
};

// Visits resource requirements; answering false stops the walk.
class ResourceReqFunctor {
  public:
    virtual ~ResourceReqFunctor() {}
    virtual bool operator()(CvResourceReq *req) = 0;

  protected:
    string _name;
};

// Parses a configuration list of "name(amount)" entries (an amount may be
// followed by a unit kb, mb, gb for memory resources, which are kept in
// megabytes; ConsumableCpus may be ALL). Appends one new resource per valid
// entry to `out` (the caller's) and answers the number of entries that were
// refused (and logged).
int cv_parse_resources(const std::vector<string> &entries, std::vector<CvResource *> &out, const char *where);

// The resource of that name in the list, or null.
// One entry of a consumable resources statement of a step ("name(amount)
// name(amount) ..."; an amount may carry a unit kb, mb, gb for memory
// resources, kept in megabytes, also after a blank: "ConsumableMemory(10 mb)").
struct CvResourceEntry {
    enum { NAME_INVALID = 0x1, NAME_REPEATED = 0x2 };    // name_flags
    enum { AMOUNT_INVALID = 0x1, AMOUNT_CAPPED = 0x2 };  // amount_flags
    string name;
    int64_t amount = 0;  // INT64_MAX when AMOUNT_CAPPED
    int name_flags = 0;  // NAME_REPEATED: an earlier entry has the name (letter case ignored)
    int amount_flags = 0;
};
// Parses a statement into its entries (appended to `out`). 0 when the text
// is a list of entries (each entry's flags tell what is wrong with it), 1
// when it is not (a name without its parenthesised amount, an unclosed
// parenthesis, more than `max_entries` entries).
int cv_parse_resource_statement(const char *text, std::vector<CvResourceEntry> &out, int max_entries = 256);

CvResource *cv_find_resource(UiList<CvResource> &list, const char *name);

// Gives back what the step holds of each resource of the list of the kind
// (0: any kind).
void cv_release_resources(UiList<CvResource> &list, const string &step_id, int kind);

#endif
