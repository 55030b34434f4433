// QueryClasses (transaction 119): for every job class, how many task slots
// the cluster offers (maximum slots), how many are free now (free slots)
// and which limit constrains them. Sent by the class command (cvclass, the
// library's cv_query_classes) and by the job queue daemons; any requester
// may ask.
//
// In:  one QueryParms (cvapi/model/QueryParms.h): its query flags (bit
//      QUERY_CLASS 0x20: answer only for the classes of its class list) and
//      its class list.
// Out: class_names (Vector<string>), maximum_slots, free_slots and
//      constraints (Vector<int>), then the ending integer element (1 when
//      the requester is an administrator) and the end of the record. While
//      the reply is encoded the stream's route flag is 0x38000077.
//
// The figures come from the machines that have reported through the
// collector (AddMachineClasses), or, on the scale-across main cluster of a
// multi-cluster set, from the class records alone (AddClusterClasses).
// Slot counts are never negative on the wire (a count below 0 is sent as
// 0), and sums over many machines stop at the largest int.
//
// Locks: cm's "Update MachineNumber lock" (read) only while the machines are
// collected; then each machine's lock shared, one at a time; inside it
// "classpath" (read) per class.
#ifndef CM_TX_CLASSQUERY_H
#define CM_TX_CLASSQUERY_H

#include <vector>

#include "cm/tx/UserCmd.h"
#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvMachine;
class cmMachine;

// One machine's part of the class query, read from the machine under its
// lock: its states, its starters and the classes it reports.
struct ClassQueryMachine {
    enum { CLASS_UNAVAILABLE = 0x2 };  // flag of a reported class
    struct ReportedClass {
        string name;
        int initiators = 0;  // class_max: initiators the report gives
        int flags = 0;       // CLASS_UNAVAILABLE
        int in_use = 0;      // initiators in use (the run-class count, real)
        bool data_stage = false;
    };

    string name;
    string state;           // the execution daemon's state ("Down", "Drain" ...)
    bool reported = false;  // the execution daemon has reported through the collector
    int running = 0;        // starters in use (real)
    int dstg_running = 0;   // data-staging starters in use (real)
    int max_starters = -1;  // negative: no limit
    int dstg_max_starters = -1;
    std::vector<ReportedClass> classes;  // in report order
};

// Fills `out` from the negotiator's machine; the caller holds the machine's
// lock (shared is enough).
void cm_class_query_machine(cmMachine *machine, ClassQueryMachine &out);

class QueryClassesInboundTransaction : public UserCommand {
  public:
    // Route flag of the stream while the reply is encoded.
    enum { REPLY_ROUTE_FLAG = 0x38000077 };
    enum { QUERY_CLASS = 0x20 };
    // Constraint bits.
    enum { FREE_LIMITED_BY_MAX_STARTERS = 1, MAX_LIMITED_BY_MAX_STARTERS = 2, FREE_LIMITED_BY_MAX_JOBS = 4 };

    QueryClassesInboundTransaction(CvStream *s, Machine *m);
    // Clears the four reply vectors.
    ~QueryClassesInboundTransaction() override;

    int do_command() override;

    // Adds one machine's contribution (nothing for null, a machine whose
    // execution daemon is down or has not reported).
    void AddMachineClasses(CvMachine *machine);
    void AddMachineClasses(const ClassQueryMachine &machine);
    // Fills the reply from the class records alone.
    void AddClusterClasses();

    // ---- request and reply, in declared order
    SimpleVector<string> class_filter;
    int query_flags;
    Vector<string> class_names;
    Vector<int> free_slots;
    Vector<int> maximum_slots;
    Vector<int> constraints;
    // The counts came from the scale-across main cluster's class records
    // (AddClusterClasses), whose negative values mean "no limit".
    bool from_class_records = false;

  private:
    // Index of the class in class_names, appended (with zeros) when new.
    int classIndex(const string &name, bool cluster_trace);
    bool filtered_out(const char *name) const;
    // Sends the four vectors and the ending integer; a failed part is
    // logged and the rest still sent.
    void sendReply(CvStream &s);
};

#endif
