// Switch tables of a step and the adapter operations on them, over a
// stand-in switch driver of this library's own.
//
// A switch table holds, for one protocol of a step, the windows its tasks
// use on one switch network: the network ids it is for (the first one
// counts) and one entry per task window: the adapter id of the adapter that
// holds it and the window id (adapterIds()[i] goes with windowIds()[i]; a
// table that lists a single adapter id gives it every window). An adapter
// id names one adapter on its switch network. A step carries its tables (travelling with the step, field
// CV_STEP_SWITCH_TABLES); Step::traverseSwitchTables walks them with the
// switch adapter of this machine that carries each one (found through the
// daemon's hook) and a functor.
//
// The driver keeps each switch adapter's windows in the file
// "<directory>/<adapter name>.windows", one line per window:
//   <window id> <state> <step id or ->
// state: free, loaded, disabled or bad. An adapter whose file does not exist
// yet starts with its reported windows free. The control file
// "<directory>/<adapter name>.control" lets a test or an operator steer the
// adapter, one command a line:
//   fail <operation> <load mode> <text...>  the next operation of that name
//       (load, unload, clean, window, restore, refresh or any) fails with
//       the text, and the adapter's load mode becomes <load mode>; the line
//       is used up
//   broken <operation> <load mode> <text...>  the same, but the adapter
//       itself failed: the operation answers -1 and the windows it was
//       given are the adapter's bad windows (CvWindowIds::bad)
//   failed      the adapter is failed (refresh reports its failure)
//   recovered   the adapter works again
// The directory is set by the execution daemon (its execute directory's
// "adapters"); nothing is kept while it is empty.
#ifndef CVAPI_MODEL_SWITCHTABLE_H
#define CVAPI_MODEL_SWITCHTABLE_H

#include <vector>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class CvSwitchAdapter;
class Step;

class CvSwitchTable : public Context {
  public:
    CV_FIELDS(CvSwitchTable);
    typedef string protocol;

    CvSwitchTable() {}
    ~CvSwitchTable() override {}
    int sub_type() const override { return CV_SWITCH_TABLE; }
    const char *type_name() const override { return "CvSwitchTable"; }

    const protocol &tableProtocol() const { return _protocol; }
    void setProtocol(const string &p) { _protocol = p; }
    Vector<int> &networkIds() { return _network_ids; }
    Vector<int> &adapterIds() { return _adapter_ids; }
    Vector<int> &windowIds() { return _window_ids; }
    // The windows of the table that the adapter with `adapter_id` holds.
    Vector<int> windowsOf(int adapter_id);
    // "protocol windows 1 2 3".
    string to_string();

    string _protocol;
    Vector<int> _network_ids;
    Vector<int> _adapter_ids;
    Vector<int> _window_ids;
};

// One operation on every switch table of a step: non-zero goes on with the
// next table, 0 stops the walk.
class StepSwitchTableFunctor {
  public:
    explicit StepSwitchTableFunctor(const string &label) : name(label) {}
    virtual ~StepSwitchTableFunctor() {}
    virtual int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) = 0;
    string name;
};

// An adapter's window ids: every window and the ones that failed.
class CvWindowIds {
  public:
    void setAll(const Vector<int> &ids) { _all = ids; }
    const Vector<int> &all() const { return _all; }
    const Vector<int> &bad() const { return _bad; }
    // The windows that failed, into `out` (emptied first).
    void badWindows(SimpleVector<int> &out) const;
    void markBad(int id);
    void resetBadWindows();

  private:
    Vector<int> _all;
    Vector<int> _bad;
};

// The stand-in driver's files (see the head of the file).
class CvSwitchDriver {
  public:
    static void setDirectory(const string &dir);
    static string directory();
    // The switch adapters of this machine as its machine stanza's adapter
    // stanzas describe them (those with adapter_windows above 0), new and
    // owned by the caller, in stanza order.
    static void localAdapters(std::vector<CvSwitchAdapter *> &out);
};

#endif
