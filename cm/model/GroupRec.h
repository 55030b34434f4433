// GroupRec: the negotiator's record of one user group that owns steps, kept
// by name in cm::GroupList (searched through cm::grouppath) for the life of
// the process. It carries the group stanza's limits, the fair shares, the
// counts the step queues keep against those limits, and the group's
// class-group records (AuxClassRec, "gclass").
//
// The limits come from the group's stanza, else the "default" group stanza;
// when there is neither (no configuration installed) the record takes the
// built-in defaults (no limits: -1; 0 shares) and logs "GroupRec: Group
// stanza is NULL.\n": a group name sent by a peer can never end the
// negotiator.
//
// Locking: none of its own (see UserRec.h). get_gclass takes no lock; the
// gclasses tree's lock is for callers that walk it outside the "Update
// Queues lock".
#ifndef CM_MODEL_GROUPREC_H
#define CM_MODEL_GROUPREC_H

#include <cstdint>

#include "cm/model/AuxClassRec.h"
#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"

class ClassRec;
class CvStanza;

class GroupRec {
  public:
    // flags bits.
    enum { GROUP_AT_MAX = 0x1 };  // at its max-queued or max-idle limit

    explicit GroupRec(char *name);
    ~GroupRec();
    GroupRec(const GroupRec &) = delete;
    GroupRec &operator=(const GroupRec &) = delete;

    const char *name() const { return _name; }

    // The group's class-group record for the class, created when missing.
    AuxClassRec *get_gclass(ClassRec *cls);

    // The group's admission pass (GroupRec.cpp).
    void check_maxqueued_group();

    // The limit test: 1 while below the queued and idle limits (counting the
    // dependent steps when include_dependent is 1), else 0 and flags bit
    // GROUP_AT_MAX set. Logs "test_maxqueued(%d): group ..." (D_QUEUE).
    int test_maxqueued(int include_dependent);
    // steps_queued - both preempted counts - running.
    int idle() const {
        return steps_queued - sys_preempted_steps_queued - user_preempted_steps_queued - running;
    }

    // Reloads the limits and fair shares (cm::reconfig, "Update Queues lock"
    // held), marks the group's steps for rescan when a raised running limit
    // lets more run, and runs the admission pass when at a limit.
    void reconfig();
    // reconfig() on every group record of cm::GroupList, in name order.
    static void reconfig_all();

    // ---- fields, in declared order
    char *_name;                          // owned
    ResourceAmount<int> steps_running;    // used; GroupRunningJobs
    ResourceAmount<int> cur_total_tasks;  // used
    int running;                          // steps in the running queue
    int maxjobs;                          // 0 lets none run; negative: unlimited
    int steps_queued;                     // GroupQueuedJobs
    int maxqueued;                        // negative: unlimited
    int dependent_steps_queued;
    int maxidle;      // negative: unlimited
    int total_steps;  // steps the negotiator holds (GroupTotalJobs)
    int flags;
    int max_total_tasks;  // negative: unlimited
    int max_reservations;
    int max_reservation_duration;
    int cur_total_reservations;
    int fair_shares;  // GroupTotalShares
    int sys_preempted_steps_queued;
    int user_preempted_steps_queued;
    int64_t max_reservation_expiration;  // seconds
    AuxClassTree gclasses;

  private:
    void takeLimits(CvStanza *stanza);
};

#endif
