// Fair-share usage of ended steps: the step's usage as fair-share records
// (its owner's and its group's CPU seconds), added to the daemon's table,
// and the report of the changed records to the central manager (153).
//
// The negotiator keeps, per job queue daemon, the last record it got for a
// user or group and replaces it with the next one, so a report carries the
// daemon's whole record of each user and group the step touched, not the
// step's share alone.
//
// Wire form of 153 (to the negotiator's stream port): the table's name
// (string), the records (FairShareHashtable::routeFastPath), end of
// record; the answer is one int: above 0 the negotiator's fair-share
// interval (taken here when it differs), 0 fair share is off there (and is
// then turned off here), below 0 a failure.
#ifndef SCHEDD_COMPLETION_FAIRSHAREREPORT_H
#define SCHEDD_COMPLETION_FAIRSHAREREPORT_H

#include <atomic>

#include "cvapi/model/FairShare.h"
#include "cvapi/process/TransAction.h"

class LmStep;

// The step's usage: "USER_<owner>" and, when the step names one,
// "GROUP_<group>", each with the CPU seconds of the step's processes on all
// its machines, stamped with its completion time. Null when the step has
// no owner. The caller owns the table.
FairShareHashtable *schedd_step_fair_share_data(LmStep *step, const char *caller);

// Adds each record of `data` to `table` (a record of a new user or group
// is copied in) under the table's write lock (traced under `caller`);
// answers a new table with copies of the table's records
// for those keys, for the report.
FairShareHashtable *schedd_add_fair_share_data(FairShareHashtable *table, FairShareHashtable *data,
                                               const char *caller);

// A new table of the same name with copies of the table's records (taken
// under its read lock).
FairShareHashtable *schedd_copy_fair_share_table(FairShareHashtable *table, const char *caller);

// The daemon's fair-share records in its fair-share queue file, one
// record per user or group, so that a restarted daemon goes on from the
// usage it had (the negotiator replaces its record of each user and group
// with what this daemon reports next).
class FairShareQueue;
// Reads the stored records into `table` (each added to a record of the
// same key already there): the number read.
int schedd_read_fair_share_queue(FairShareQueue *queue, FairShareHashtable *table);
// Writes every record of `records` (the table or copies of its records)
// over its stored one. `wait`: the answer comes once they are on disk;
// otherwise they are durable with the queue's next write that waits.
// 0, or -1 when a record could not be written.
int schedd_store_fair_share(FairShareQueue *queue, FairShareHashtable *records, bool wait);
// Removes every stored record.
void schedd_clear_fair_share_queue(FairShareQueue *queue);

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
  public:
    // Takes `table` over (destroyed with the transaction). `whole`: the
    // table is a copy of the daemon's whole table, whose waiting mark a
    // taken send clears.
    explicit SendFairShareDataOutboundTransaction(FairShareHashtable *table, bool whole = false);
    ~SendFairShareDataOutboundTransaction() override;
    int do_command() override;

    int returnCode() const { return _return_code; }
    // The live transactions of this class.
    static std::atomic<int> cur_total_transactions;

  private:
    FairShareHashtable *_table;
    int _return_code;
    bool _whole;
};

#endif
