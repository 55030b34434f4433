// UserRec: the negotiator's record of one user, kept by name in cm::UserList
// (searched through cm::userpath) from the user's first step until the
// process ends. It carries the user stanza's limits (max running, queued
// and idle steps, running tasks, reservations), the fair shares, the counts
// the step queues keep against those limits, and the user's class-user
// records (AuxClassRec).
//
// The limits come from the user's stanza, else the "default" user stanza;
// when there is neither (no configuration installed) the record takes the
// built-in defaults (no limits: -1; 0 shares, 0 reservations) and logs
// "UserRec: User stanza is NULL.\n": a user name sent by a peer can never
// end the negotiator.
//
// Locking: none of its own; the counters change under the "Update Queues
// lock" (step queues, limits) or in the scheduling pass; reconfig runs
// inside cm::reconfig with that lock held.
#ifndef CM_MODEL_USERREC_H
#define CM_MODEL_USERREC_H

#include <cstdint>

#include "cm/model/AuxClassRec.h"
#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"

class ClassRec;
class CvStanza;
class cmStep;

class UserRec {
  public:
    // flags bits.
    enum {
        USER_ORDERED = 0x1,  // ordered user (favoured by an administrator)
        USER_AT_MAX = 0x2,   // at its max-queued or max-idle limit
    };

    explicit UserRec(char *name);
    ~UserRec();
    UserRec(const UserRec &) = delete;
    UserRec &operator=(const UserRec &) = delete;

    const char *name() const { return _name; }

    // The user's class-user record for the class, created (and bound to the
    // user, limits loaded) when missing.
    AuxClassRec *get_uclass(ClassRec *cls);

    // The user-level admission pass (UserRec.cpp).
    void check_maxqueued_user();

    // The limit test: 1 while the user is below its queued and idle limits,
    // counting the dependent steps when include_dependent is 1; else 0 and
    // flags bit USER_AT_MAX set. Logs "test_maxqueued(%d): user ..." (D_QUEUE).
    int test_maxqueued(int include_dependent);
    // steps_queued - both preempted counts - running_steps.
    int idle() const {
        return steps_queued - sys_preempted_steps_queued - user_preempted_steps_queued - running_steps;
    }

    // Reloads the limits and fair shares from the stanza (cm::reconfig, with
    // the "Update Queues lock" held), then every class-user record's limits;
    // marks the user's steps for rescan when a raised running limit lets more
    // run; runs the admission passes of at-limit records.
    void reconfig();
    // reconfig() on every user record of cm::UserList, in name order.
    static void reconfig_all();

    // ---- fields, in declared order
    char *_name;                          // owned
    ResourceAmount<int> steps_running;    // used; SYSPRIO "UserRunningJobs"
    ResourceAmount<int> cur_total_tasks;  // used
    int running_steps;                    // steps in the running queue (RUNNING, VACATE_PENDING)
    int max_steps_running;                // maxjobs; negative: unlimited
    int steps_queued;
    int dependent_steps_queued;
    int max_steps_queued;  // negative: unlimited
    int max_steps_idle;    // negative: unlimited
    int step_count;        // steps the negotiator holds (UserTotalJobs)
    int flags;
    int max_total_tasks;  // negative: unlimited
    int max_reservations;
    int max_reservation_duration;
    int cur_total_reservations;
    int fair_shares;
    int64_t max_reservation_expiration;  // seconds
    int sys_preempted_steps_queued;
    int user_preempted_steps_queued;
    AuxClassTree uclasses;

  private:
    void takeLimits(CvStanza *stanza);
};

#endif
