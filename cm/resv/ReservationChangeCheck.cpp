// ChangeReservation (124): the checks of a change request against the
// reservation, the requester's rights and the time rules (checkRequest),
// then against the owner's and the group's limits (checkLimits). Nothing
// here changes the reservation; each failure logs one line and leaves its
// code in return_code. The look-ups keep their references until the
// transaction ends.
//
// Runs under the locks do_command holds ("serverpath" read, the "Update
// Queues lock", "JobStartPreemptCollection" write); a named step is checked
// under its write lock.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"

namespace {

const char *const kCheck = "RES: ChangeReservationInboundTransaction::checkRequest: ";
// This prefix has a single colon before checkRequest where kCheck has two, so a log search for one
// does not find the other. State refusals use this one.
const char *const kState = "RES: ChangeReservationInboundTransaction:checkRequest: ";
const char *const kLimits = "RES: ChangeReservationInboundTransaction::checkLimits: ";
// The destructor releases the step under the same text, so a change here has to be made there too.
const char *const kTag = "ChangeReservationInboundTransaction";

// An exact comparison over the whole list; an empty list contains nothing, so the answer is false.
bool listed(const Vector<string> &names, const string &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

// The refusal of a change the reservation's state does not allow.
int wrong_state(cmReservation *r, const char *what) {
    // Logs and returns the code but does not store it. The caller assigns it to return_code in the
    // same statement that leaves checkRequest.
    dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. %s\n", kState,
             reservation_rc(RESERVATION_WRONG_STATE), r->id().chars(), reservation_state(r->_state), what);
    return RESERVATION_WRONG_STATE;
}

// A time the reservation's 32-bit timeline cannot hold.
bool beyond_32_bits(int64_t t) { return t > INT_MAX || t < INT_MIN; }

// The refusals of the time rules, each logged.
int beyond_range(int64_t advance, int64_t now, int64_t start) {
    // advance is held in seconds and divided by 60 for the log, so an advance of 3600 is shown as
    // 60, in the minutes of the setting.
    dprintfx(
        D_ALWAYS,
        "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, "
        "start_time = %lld\n",
        kCheck, static_cast<long long>(advance / 60), static_cast<long long>(now),
        static_cast<long long>(start));
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

// begin is the start less the setup time, so a start that is still ahead can be refused here when
// its setup would already have had to begin.
int begins_in_past(int64_t now, int64_t begin) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = "
             "%lld, begin_time = %lld\n",
             kCheck, static_cast<long long>(now), static_cast<long long>(begin));
    return RESERVATION_TOO_CLOSE;
}

// The setup time is passed for the log line alone; the caller's test compares the start, not the
// beginning of the setup, with now plus the advance.
int within_advance(int64_t advance, int setup, int64_t now, int64_t start) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %d, "
             "current_time "
             "= %lld, start_time = %lld\n",
             kCheck, static_cast<long long>(advance / 60), setup, static_cast<long long>(now),
             static_cast<long long>(start));
    return RESERVATION_TOO_CLOSE;
}

// Shared by the one-time and the recurring rules: an occurrence would still be running when the
// next one starts or, in the recurring gap test, when its setup begins.
int overlaps_itself() {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence "
             "overlap with "
             "itself.\n",
             kCheck);
    return RESERVATION_OCCURRENCE_OVERLAP;
}

// Used when no later occurrence is left to carry the new times, or when the expiration falls
// before the new start.
int expires_at_once() {
    dprintfx(D_ALWAYS,
             "%sCan not modified in a way that would cause the reservation to immediately expire.\n", kCheck);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

}  // namespace

// With single_occurrence set, reservation points at the occurrence and the answer is false. A
// request that names an occurrence directly is excluded by _is_occurrence. Before checkRequest has
// resolved the reservation the answer is also false.
bool ChangeReservationInboundTransaction::wholeRecurring() const {
    return !single_occurrence && reservation != nullptr && reservation->_recurring &&
           !reservation->_is_occurrence;
}

// Sets the two fields that the rights tests read here, in the time rules and in the check of a
// named step, so it has to run before any of them.
void ChangeReservationInboundTransaction::identifyRequester() {
    isCVadmin = identity().isCorvaneAdministrator();
    requestor = identity().userName();
}

int ChangeReservationInboundTransaction::checkRequest() {
    // This is the default refusal: a bare "return return_code" below means invalid data, and other
    // refusals assign their own code first. It becomes 0 on the last line alone, so an early exit
    // cannot look like success.
    return_code = RESERVATION_REQUEST_DATA_NOT_VALID;
    // 1.-3. The reservation, or with single_occurrence its first occurrence.
    found = find_reservation(reservation_id);
    if (found == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck,
                 reservation_id.chars());
        return return_code = RESERVATION_NOT_EXIST;
    }
    // A final reservation is refused before anything else is looked at, and for a single
    // occurrence the same test is repeated on the occurrence itself.
    if (found->isFinal()) return return_code = wrong_state(found, "Reservation can't be changed.");
    if (single_occurrence) {
        // The whole reservation is kept aside because the schedule and the planned resources live
        // there, while reservation turns to the occurrence. A reservation that is not recurring
        // has no occurrence to offer and is refused as not existing.
        recurring_reservation = found;
        reservation = found->_recurring ? found->_current_occurrence : nullptr;
        if (reservation == nullptr) {
            dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     kCheck, reservation_id.chars());
            return return_code = RESERVATION_NOT_EXIST;
        }
        if (reservation->isFinal())
            return return_code = wrong_state(reservation, "Reservation can't be changed.");
    } else {
        reservation = found;
    }
    cmReservation *r = reservation;
    // Taken from found, so it is also true when a single occurrence of a recurring reservation is
    // being changed. The tests below combine it with single_occurrence for that reason.
    const bool recurring = found->_recurring;
    // 4.-6. What the state allows.
    if (start_time_type >= 0 && r->_state != Reservation::WAITING)
        return return_code = wrong_state(r, "Can't change start_time.");
    // An absolute start makes no sense for a whole recurring reservation, whose starts come from
    // its schedule. For one occurrence it is accepted.
    if (!single_occurrence && start_time_type == 0 && recurring) {
        dprintfx(D_ALWAYS,
                 "%s%s: Reservation %s is recurring reservation. Could not change time as one time "
                 "reservation.\n",
                 kState, reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID), r->id().chars());
        return return_code;
    }
    // Once the reservation has left WAITING, nodes may be named for adding (7) or deleting (8), or
    // a number of them added (5). So type 5 with +1 passes and with -1 is refused, as is choosing
    // a new set by count, host list or step.
    if (r->_state != Reservation::WAITING && resource_type > 0 && resource_type != 7 && resource_type != 8 &&
        !(resource_type == 5 && number_of_nodes > 0))
        return return_code =
                   wrong_state(r,
                               "Can't change reserved nodes except to add/delete specified nodes or to "
                               "add a number of nodes.");
    // 7.-9. Who asks.
    {
        const string start = reservation_ctime(r->_start_time);
        dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck,
                 r->id().chars(), reservation_state(r->_state), r->_owner.chars(), start.chars());
    }
    identifyRequester();
    {
        string security;
        security.sprintf("%s@%s", identity().userName().chars(), identity().peerHost().chars());
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isCVadmin=%d, securityId=%s\n",
                 requestor.chars(), isCVadmin, security.chars());
    }
    // An administrator passes; anyone else must be the owner of the reservation that owning()
    // returns. The test comes after the state tests, so a wrong state is reported first even to a
    // requester without rights.
    if (!isCVadmin && requestor != owning()->_owner) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                 kCheck, requestor.chars(), reservation_id.chars());
        return return_code = RESERVATION_NO_PERMISSION;
    }
    // 10. The changes asked for.
    int changes = 0;
    if (owner_change > 0) {
        if (single_occurrence) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n", kCheck);
            return return_code;
        }
        // Counted first and taken back below if the new owner turns out to be the present one.
        ++changes;
        if (new_owner.length() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
            return return_code;
        }
        // Tested before the administrator test, so a requester who names the present owner is not
        // refused. Setting owner_change to -1 makes checkLimits and changeReservation skip the
        // owner altogether.
        if (new_owner == r->_owner) {
            dprintfx(D_RESERVATION,
                     "%snew owner is the same as the original owner. Owner will not be changed.\n", kCheck);
            owner_change = -1;
            --changes;
        } else if (!isCVadmin) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. "
                     "Only a CV "
                     "admin is allowed to do that.\n",
                     kCheck, requestor.chars(), reservation_id.chars());
            return return_code = RESERVATION_NO_PERMISSION;
        }
    }
    if (group_change > 0) {
        // The group follows the owner's pattern except for the rights: no administrator is needed
        // here, so the owner may change the group.
        if (single_occurrence) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n", kCheck);
            return return_code;
        }
        ++changes;
        if (new_group.length() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n",
                     kCheck);
            return return_code;
        }
        if (new_group == r->_group) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner will not be "
                     "changed.\n",
                     kCheck);
            // As with the owner, -1 withdraws the change, so the group's count is not tested
            // against a reservation that it already has.
            group_change = -1;
            --changes;
        }
    }
    // Refused in ACTIVE_SHARED for either direction, including a request that would leave the mode
    // as it is.
    if (shared_mode >= 0) {
        if (r->_state == Reservation::ACTIVE_SHARED)
            return return_code = wrong_state(r, "Can't change shared mode.");
        ++changes;
    }
    if (remove_on_idle_mode >= 0) ++changes;
    if (user_list_type > 0) {
        ++changes;
        // An empty list is refused for all three operations, so a replace cannot be used to clear
        // the users.
        if (user_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", kCheck,
                     user_list.size());
            return return_code;
        }
    }
    if (group_list_type > 0) {
        ++changes;
        if (group_list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", kCheck,
                     group_list.size());
            return return_code;
        }
    }
    if (binding_method > 0) ++changes;
    // A new expiration and a new schedule count as one change together. The count matters just for
    // being zero or not.
    if (expiration > 0 || has_recurrence) ++changes;
    // 11. A recurring reservation's times change through its schedule.
    if (recurring && start_time_type == 1 && !single_occurrence) {
        dprintfx(
            D_ALWAYS,
            "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%lld to change Recurring reservation start "
            "time.\n",
            kCheck, static_cast<long long>(std::llabs(start_time)));
        return return_code;
    }
    // One occurrence can be moved with a plain time, but a schedule belongs to the whole
    // reservation.
    if (single_occurrence && has_recurrence) {
        dprintfx(D_ALWAYS,
                 "%sCan NOT use crontab format to change recurring reservation's first occurrence's start "
                 "time.\n",
                 kCheck);
        return return_code;
    }
    // 12.-14. The new times.
    new_start_time = r->_start_time;
    if (start_time_type == 0 || start_time_type == 1) {
        // Type 0 gives the start itself, type 1 a signed offset: a start of 10000 with -600
        // becomes 9400.
        new_start_time = start_time_type == 0 ? start_time : r->_start_time + start_time;
        ++changes;
    }
    // Worked out in 64 bits so that the sum cannot wrap. A duration of 2000000000 extended by
    // 500000000 gives 2500000000, which is seen as larger than INT_MAX and refused below.
    int64_t duration64 = r->_duration;
    if (duration_type == 2 || duration_type == 3) {
        // Type 2 sets the duration and type 3 adds to it, where a negative value shortens it.
        duration64 = duration_type == 2 ? duration : static_cast<int64_t>(r->_duration) + duration;
        ++changes;
    }
    // The clamp just keeps the conversion to int defined; a value that needed it is refused by the
    // next test, which looks at the 64-bit number.
    new_duration = duration64 > INT_MAX   ? INT_MAX
                   : duration64 < INT_MIN ? INT_MIN
                                          : static_cast<int>(duration64);
    // A duration shortened to zero or below ends here, as does a negative expiration. An
    // expiration of 0 means that none was asked for.
    if (new_start_time <= 0 || duration64 <= 0 || duration64 > INT_MAX || expiration < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld, expiration = "
                 "%lld\n",
                 kCheck, static_cast<long long>(new_start_time), static_cast<long long>(duration64),
                 static_cast<long long>(expiration));
        return return_code;
    }
    if (single_occurrence && expiration > 0) {
        dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's expiration.\n",
                 kCheck);
        return return_code;
    }
    if (single_occurrence && binding_method > 0) {
        dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's binding method.\n",
                 kCheck);
        return return_code;
    }
    // 15.-16. What the change touches.
    const bool start_changes = start_time_type >= 0;
    // The period counts as unchanged when neither start nor duration is asked for and, for a whole
    // recurring reservation, neither schedule nor expiration. This code clears the flag and does
    // not set it.
    if (!start_changes && duration_type < 0 &&
        (!recurring || single_occurrence || (!has_recurrence && expiration <= 0)))
        change_time_period = 0;
    // Machines have to be chosen again when either the period or the nodes change. An owner or
    // mode change alone clears this, and the advance rule is then skipped as well.
    if (change_time_period == 0 && resource_type < 0) change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %lld, duration = %d\n",
             kCheck, change_time_period, change_machine_resources, static_cast<long long>(new_start_time),
             new_duration);
    // A new choice of machines takes the setup time configured now; otherwise the reservation's
    // own value stays, so that a change of owner does not shift the beginning of its setup.
    setup_time =
        change_machine_resources ? reservation_setting(KW_RESERVATION_SETUP_TIME, 60) : r->_setup_time;
    // The setting is in minutes and is widened before the multiplication; 30 becomes 1800 seconds.
    const int64_t advance =
        static_cast<int64_t>(reservation_setting(KW_RESERVATION_MIN_ADVANCE_TIME, 0)) * 60;
    // Read once and passed on, so the time rules all compare against the same moment.
    const int64_t now = time(nullptr);
    // 17.-18. The time rules.
    const int times = wholeRecurring() ? checkRecurringTimes(now, advance) : checkOneTimeTimes(now, advance);
    if (times != 0) return return_code = times;
    // 19. The nodes.
    if (resource_type > 0) {
        // Passed by reference: adding or deleting zero nodes is found out in checkNodeChange,
        // which takes the count back again.
        ++changes;
        const int nodes = checkNodeChange(changes);
        if (nodes != 0) return return_code = nodes;
    }
    // 20.-21.
    if (change_time_period && r->_vq_partition != nullptr) vq_request = true;
    // A request without an effective change is logged but not refused; it goes on and returns 0
    // like any other.
    if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", kCheck);
    return return_code = 0;
}

// The time rules of a one-time reservation or a single occurrence.
int ChangeReservationInboundTransaction::checkOneTimeTimes(int64_t now, int64_t advance) {
    cmReservation *r = reservation;
    const bool start_changes = start_time_type >= 0;
    // Without a new start the reservation's own setup time point is used, which may already have
    // passed.
    begin_time = start_changes ? new_start_time - setup_time : r->setupTime();
    end_time = new_start_time + new_duration;
    // The range is tested before the other rules, and just when the period changes, since
    // otherwise no new time is going to be stored.
    if (change_time_period &&
        (beyond_32_bits(now + advance) || beyond_32_bits(begin_time) || beyond_32_bits(end_time)))
        return beyond_range(advance, now, new_start_time);
    // With a start of 10000, a setup time of 600 and now at 9500, the setup would begin at 9400
    // and the change is refused. An unchanged start is exempt, so a reservation already set up can
    // still be altered.
    if (start_changes && begin_time < now) return begins_in_past(now, begin_time);
    // This catches a running reservation cut too short: started at 1000 and reduced to 600
    // seconds, it would have ended at 1600, which is refused when now is 2000.
    if (end_time < now) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, "
                 "end_time = %lld\n",
                 kCheck, static_cast<long long>(now), static_cast<long long>(end_time));
        return RESERVATION_TOO_CLOSE;
    }
    // Administrators are exempt from the advance time, and so is a change that keeps the machines.
    // A start exactly at now plus the advance is accepted.
    if (!isCVadmin && change_machine_resources && new_start_time < now + advance)
        return within_advance(advance, setup_time, now, new_start_time);
    // The next occurrence limits how far this one may reach. With the next at 90000 an end of
    // 90000 passes and 90001 is refused; a negative time means that there is no next one.
    if (single_occurrence && r->_occurrence_id >= 0) {
        const int64_t next = recurring_reservation->_schedule.timeAtIndex(r->_occurrence_id + 1);
        if (next >= 0 && end_time > next) return overlaps_itself();
    }
    return 0;
}

// The time rules of a whole recurring reservation: its first occurrence
// (or the next one, when the first is under way) starts the new times; a
// new schedule starts at its next occurrence after now.
int ChangeReservationInboundTransaction::checkRecurringTimes(int64_t now, int64_t advance) {
    cmReservation *r = reservation;
    if (change_time_period && beyond_32_bits(now + advance))
        return beyond_range(advance, now, new_start_time);
    // Remembers whether the request brought an expiration, then fills in the present one if not,
    // so the tests below can use one variable. The flag decides later whether the expiration is
    // checked against the limits and stored.
    if (expiration > 0)
        expiration_changed = true;
    else
        expiration = r->_expiration;
    // An expiration equal to now is already too late. Zero or a negative value skips the test.
    if (expiration > 0 && expiration <= now) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld, current_time = %lld\n",
                 kCheck, static_cast<long long>(expiration), static_cast<long long>(now));
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // The current occurrence decides where the new times begin, so the rules cannot be worked out
    // without it. applyWholeRecurring relies on this refusal.
    cmReservation *first = r->_current_occurrence;
    if (first == nullptr) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", kCheck,
                 reservation_id.chars());
        return RESERVATION_NOT_EXIST;
    }
    const int k = first->_occurrence_id;
    const bool waiting = first->_state == Reservation::WAITING;
    // t is the start of the occurrence after the current one, negative if there is none. The gap
    // test at the end measures from it.
    int64_t t = r->_schedule.timeAtIndex(k + 1);
    if (waiting) {
        new_start_time = first->_start_time;
        begin_time = new_start_time - setup_time;
        // A waiting occurrence gets the new duration too, so it must end by the start of the next.
        // Ending exactly at that start is allowed by this test.
        if (duration_type > 0 && t >= 0 && new_start_time + new_duration > t) return overlaps_itself();
    } else {
        // The occurrence under way is left alone and the new times count from the following one.
        // If there is none, the negative start is caught below as an immediate expiry.
        new_start_time = t;
        begin_time = t - setup_time;
    }
    if (has_recurrence) {
        const int64_t s = recurrence.nextOccurrence(static_cast<time_t>(now));
        if (s < 0 || beyond_32_bits(s)) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d, expiration = "
                     "%lld\n",
                     kCheck, static_cast<long long>(s), new_duration, static_cast<long long>(expiration));
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // t moves along with the start, so that the gap test at the end is made on the new
        // schedule and not on a time from the old one.
        new_start_time = t = s;
        begin_time = s - setup_time;
        schedule_changed = true;
        // The occurrence numbers continue across the change. With the current occurrence at number
        // 4, the new schedule's first start is number 4 if that one is still waiting, and 5 if it
        // is under way and keeps its number.
        const int j = waiting ? k : k + 1;
        // The setup of the new schedule's first occurrence must not begin before the one under way
        // has ended.
        if (!waiting && begin_time < first->endTime()) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservati      on "
                     "occurrence overlap with pre-occurrence.\n",
                     kCheck);
            return RESERVATION_OCCURRENCE_OVERLAP;
        }
        // Ties number j to the start s, so that a later timeAtIndex counts on from the numbers
        // already used.
        recurrence.reanchor(static_cast<time_t>(s), j);
    }
    // The first occurrence under way is the last one.
    if (new_start_time < 0) return expires_at_once();
    end_time = new_start_time + new_duration;
    if (beyond_32_bits(end_time)) return beyond_range(advance, now, new_start_time);
    // An expiration exactly at the new start is accepted; one second earlier would leave no
    // occurrence to run.
    if (expiration > 0 && expiration < new_start_time) return expires_at_once();
    if (begin_time < now) return begins_in_past(now, begin_time);
    if (!isCVadmin && change_machine_resources && new_start_time < now + advance)
        return within_advance(advance, setup_time, now, new_start_time);
    // Gives the gap test a schedule to work on when the request brought none. It is not applied to
    // the reservation, because schedule_changed stays unset.
    if (!has_recurrence) recurrence = r->_schedule;
    if (change_time_period) {
        // The search starts a minute after t, so it finds the occurrence following t and not t
        // itself.
        const int64_t n = recurrence.nextOccurrence(static_cast<time_t>(t + 60));
        const bool expires_first = expiration != -1 && expiration > 0 && expiration < n;
        // The gap must hold the duration and the setup of the next occurrence. For a daily
        // schedule with 60 seconds of setup it is 86400 - 60 = 86340, so 86340 passes and 86341 is
        // refused. The test is skipped when there is no following occurrence or the reservation
        // expires before it.
        if (n >= 0 && !expires_first && n - t - setup_time < new_duration) return overlaps_itself();
    }
    return 0;
}

// The node change (resource_type > 0); `changes` is the count of changes
// asked for, lowered when the change turns out to be none.
int ChangeReservationInboundTransaction::checkNodeChange(int &changes) {
    cmReservation *r = reservation;
    const int current = r->_machine_names.size();
    const bool whole = wholeRecurring();
    const int data_invalid = RESERVATION_REQUEST_DATA_NOT_VALID;
    // The default for the types that name hosts, a step or c-nodes; just the two types that give a
    // number of nodes replace it.
    new_node_count = current;
    switch (resource_type) {
        case 4:
            // Type 4 gives the new total, not a difference.
            new_node_count = number_of_nodes;
            if (number_of_nodes <= 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n",
                         kCheck, number_of_nodes);
                return data_invalid;
            }
            break;
        case 5:
            // Adding or deleting zero nodes withdraws the node change instead of refusing it, so
            // other changes in the request still go through. The machines stay too, unless a new
            // period requires a fresh choice.
            if (number_of_nodes == 0) {
                dprintfx(D_RESERVATION,
                         "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n",
                         kCheck);
                resource_type = -1;
                --changes;
                if (!change_time_period) change_machine_resources = 0;
                break;
            }
            // At least one node must remain: with 4 reserved, -3 leaves 1 and passes, while -4 is
            // refused.
            new_node_count = current + number_of_nodes;
            // The sign is turned round, so this is positive for a deletion and negative for an
            // addition: adding 2 gives -2.
            number_to_delete = -number_of_nodes;
            if (new_node_count <= 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = "
                         "%d, number "
                         "changed = %d\n",
                         kCheck, new_node_count, number_of_nodes);
                return data_invalid;
            }
            break;
        case 6:
        case 7:
        case 8: {
            if (node_list_input.size() == 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n",
                         kCheck, node_list_input.size());
                return data_invalid;
            }
            // The host lists the reservation keeps for later occurrences.
            std::vector<const Vector<string> *> later;
            // Collected for the whole recurring reservation alone. A host to be deleted must be in
            // each of these lists, while a host to be added must be in none. The pointers refer to
            // the reservation's own lists and are used just within this case.
            if (whole)
                for (const Vector<string> *v : r->_setup_machines)
                    if (v != nullptr) later.push_back(v);
            new_node_list = Vector<string>(0, 5);
            if (resource_type == 8) {
                // Deleting all nodes is refused by count before the names are looked at: with 3
                // reserved, a list of 2 can pass and a list of 3 cannot.
                if (node_list_input.size() >= current) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of "
                             "nodes to be "
                             "deleted is not less than the total number of reserved nodes(%d)\n",
                             kCheck, node_list_input.size(), current);
                    return data_invalid;
                }
                // Works on a copy that shrinks host by host. A host listed twice is missing the
                // second time and is refused, so the size of the input is the true number of
                // deletions. The reservation's own list is not touched.
                Vector<string> left = r->_machine_names;
                for (int i = 0; i < node_list_input.size(); ++i) {
                    const string &host = node_list_input[i];
                    bool everywhere = listed(left, host);
                    for (const Vector<string> *v : later) everywhere = everywhere && listed(*v, host);
                    if (!everywhere) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a "
                                 "reserved node of "
                                 "reservation %s already.\n",
                                 kCheck, host.chars(), reservation_id.chars());
                        return data_invalid;
                    }
                    // Rebuilt without the host, so all entries equal to it go, not just the first.
                    Vector<string> kept(0, 5);
                    for (int k = 0; k < left.size(); ++k)
                        if (left[k] != host) kept.insert(left[k]);
                    left = kept;
                }
                new_node_list = left;
                number_to_delete = node_list_input.size();
            } else if (resource_type == 7) {
                for (int i = 0; i < node_list_input.size(); ++i) {
                    // A host already reserved now or planned for a later occurrence is refused,
                    // since adding it would count it twice.
                    bool reserved = listed(r->_machine_names, node_list_input[i]);
                    for (const Vector<string> *v : later)
                        reserved = reserved || listed(*v, node_list_input[i]);
                    if (reserved) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a "
                                 "reserved node "
                                 "already.\n",
                                 kCheck);
                        return data_invalid;
                    }
                }
                // The hosts to be added come first and the present ones after them: adding {c} to
                // {a, b} gives {c, a, b}.
                for (int i = 0; i < node_list_input.size(); ++i) new_node_list.insert(node_list_input[i]);
                for (int i = 0; i < r->_machine_names.size(); ++i) new_node_list.insert(r->_machine_names[i]);
                number_to_add = node_list_input.size();
            } else {
                for (int i = 0; i < node_list_input.size(); ++i) {
                    new_node_list.insert(node_list_input[i]);
                    // A full replacement may overlap the present set, so just the hosts that are
                    // not reserved yet count as additions.
                    if (!listed(r->_machine_names, node_list_input[i])) {
                        dprintfx(
                            D_RESERVATION,
                            "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n",
                            kCheck, node_list_input[i].chars(), reservation_id.chars());
                        ++number_to_add;
                    }
                }
                // The hosts kept are the input less the additions, and the rest of the present
                // ones go. With a, b, c reserved and b, c, d, e asked for, 2 are added and 3 - 4 +
                // 2 = 1 is deleted, namely a.
                number_to_delete = current - node_list_input.size() + number_to_add;
            }
            number_to_select = new_node_list.size();
            dprintfx(D_RESERVATION,
                     "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                     kCheck, reservation_id.chars(), number_to_add, number_to_delete, number_to_select);
            break;
        }
        case 9: {
            if (job_step.length() == 0) {
                dprintfx(
                    D_ALWAYS,
                    "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                    kCheck, job_step.length());
                return data_invalid;
            }
            // Looked up again here, under the transaction's locks, because the wait during the
            // reading of the request kept no reference.
            step = lookupStep(job_step);
            if (step == nullptr) return RESERVATION_JOBSTEP_NOT_EXIST;
            // The tagged reference is taken before the one from the look-up is dropped, so the
            // step is not without a reference in between. The destructor gives the tagged one
            // back.
            step->get_ref(kTag);
            step->rel_ref(nullptr);
            CV_STEP_WRITE_LOCK(step);
            cmJob *job = step->cmjob();
            const bool owns = job != nullptr && cm_job_owner(job) == requestor;
            // The result is collected in a variable and returned after the unlock, so no branch
            // can leave with the step still locked. Rights are tested first: an owner of the
            // reservation who is not an administrator must own the job too.
            int code = 0;
            if (!isCVadmin && !owns)
                code = RESERVATION_NO_PERMISSION;
            else if (step_is_coscheduled(step))
                code = RESERVATION_COSCHEDULED_STEP;
            else if (step_is_scale_across(step))
                code = RESERVATION_SCALE_ACROSS_STEP;
            else if (step_is_recurring(step) && binding_method == Reservation::MODE_SOFT)
                code = RESERVATION_SOFT_BIND_RECURRING_STEP;
            else if (step->jobType() == cmStep::JOB_TYPE_VELQUON) {
                // Reached just when no refusal applied. The mark makes the tests after the switch
                // demand a reservation that already has a partition.
                vq_request = true;
                dprintfx(D_RESERVATION, "%s%s is a velquon job step.\n", kCheck, job_step.chars());
            }
            CV_STEP_UNLOCK(step);
            if (code != 0) return code;
            break;
        }
        case 21:
            if (number_of_vq_cnodes <= 0) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_VQ_CNODE: number_of_vq_cnodes "
                         "= %d\n",
                         kCheck, number_of_vq_cnodes);
                return data_invalid;
            }
            // Asking for c-nodes is by itself a request for a partition, so the same tests after
            // the switch apply to it.
            vq_request = true;
            break;
        default:
            // A job command file or a host file reaches the negotiator as a
            // step (9) or a host list (6); any other code would leave the
            // reservation without machines.
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: resource_type = %d\n", kCheck,
                     resource_type);
            return data_invalid;
    }
    // This is the withdrawn change of zero nodes; it must not be judged by the kind of resources
    // below.
    if (resource_type < 0) return 0;
    if (vq_request && cm::thecm->_vq_machine == nullptr) {
        dprintfx(D_ALWAYS, "%sVel Quon is absent for a Vel Quon reservation request.\n", kCheck);
        return RESERVATION_NO_RESOURCES;
    }
    // A change cannot turn one kind of reservation into the other. This test refuses a partition
    // for a reservation that has none, and the next refuses plain nodes for one that has a
    // partition.
    if (vq_request && r->_vq_partition == nullptr) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-VQ reservation cannot be changed to reserve VQ "
                 "resources.\n",
                 kCheck);
        return data_invalid;
    }
    if (!vq_request && r->_vq_partition != nullptr) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: A VQ reservation cannot be changed to reserve non-VQ "
                 "resources.\n",
                 kCheck);
        return data_invalid;
    }
    return 0;
}

// ---- checkLimits -------------------------------------------------------------------

int ChangeReservationInboundTransaction::checkLimits() {
    // Uses the reservation, rights and new duration settled by checkRequest, so it cannot run
    // before it. It also leaves user_record and group_record filled for changeReservation, whether
    // or not the owner or the group changes.
    cmReservation *owner_of = owning();
    if (owner_change > 0) {
        user_record = cm::do_get_user(const_cast<char *>(new_owner.chars()));
        // A negative maximum skips the count. Otherwise the new owner must have room for one more:
        // with a maximum of 2 and 2 held, the reservation would be the third and is refused.
        if (user_record->max_reservations >= 0 &&
            user_record->cur_total_reservations >= user_record->max_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                     "cur_total_reservations = %d\n",
                     kLimits, user_record->name(), user_record->max_reservations,
                     user_record->cur_total_reservations);
            return return_code = RESERVATION_USER_LIMIT_EXCEEDED;
        }
    } else {
        // The owner stays, so the number of reservations is not tested. The record is still needed
        // for the duration and the expiration, and is looked up by name when the reservation does
        // not hold one.
        user_record = owner_of->_user_rec != nullptr
                          ? owner_of->_user_rec
                          : cm::do_get_user(const_cast<char *>(owner_of->_owner.chars()));
    }
    const char *const too_long =
        "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration "
        "(%d "
        "seconds) allowed for %s %s\n";
    // A new owner's limit is applied to the duration even if that does not change, because the
    // reservation comes under that limit for the first time. A duration equal to the limit passes.
    if ((owner_change > 0 || duration_type > 0) && user_record->max_reservation_duration >= 0 &&
        user_record->max_reservation_duration < new_duration) {
        dprintfx(D_ALWAYS, too_long, kLimits, new_duration, user_record->max_reservation_duration, "user",
                 user_record->name());
        return return_code = RESERVATION_TOO_LONG;
    }
    if (group_change > 0) {
        group_record = cm::do_get_group(const_cast<char *>(new_group.chars()));
        // The same count rule as for the user, applied to the group that would receive the
        // reservation.
        if (group_record->max_reservations >= 0 &&
            group_record->cur_total_reservations >= group_record->max_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                     "cur_total_reservations = %d\n",
                     kLimits, group_record->name(), group_record->max_reservations,
                     group_record->cur_total_reservations);
            return return_code = RESERVATION_GROUP_LIMIT_EXCEEDED;
        }
    } else {
        // An unchanged group likewise skips the count, and its record comes from the reservation
        // or, failing that, from a look-up by name.
        group_record = owner_of->_group_rec != nullptr
                           ? owner_of->_group_rec
                           : cm::do_get_group(const_cast<char *>(owner_of->_group.chars()));
    }
    // User and group are tested separately, so the duration has to satisfy the stricter of the two
    // limits.
    if ((group_change > 0 || duration_type > 0) && group_record->max_reservation_duration >= 0 &&
        group_record->max_reservation_duration < new_duration) {
        dprintfx(D_ALWAYS, too_long, kLimits, new_duration, group_record->max_reservation_duration, "group",
                 group_record->name());
        return return_code = RESERVATION_TOO_LONG;
    }
    // A negative maximum skips the count above, but when both records have one the pair may not
    // own a reservation at all. A user at -1 with a group at 5 passes, while -1 for both is
    // refused. It is tested just when the owner or the group changes.
    if ((owner_change > 0 || group_change > 0) && user_record->max_reservations < 0 &&
        group_record->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: "
                 "UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 kLimits, user_record->name(), user_record->max_reservations, group_record->name(),
                 group_record->max_reservations);
        return return_code = RESERVATION_NO_PERMISSION;
    }
    if (expiration_changed && wholeRecurring()) {
        // The smaller limit of the pair: either without a limit (-1) lifts
        // it for both.
        const int limit = static_cast<int>(std::min<int64_t>(user_record->max_reservation_expiration,
                                                             group_record->max_reservation_expiration));
        // The span is measured from the first time of the reservation's present schedule, not from
        // now. With a limit of 864000 seconds, an expiration exactly ten days after that first
        // time passes and one second more is refused.
        const int64_t first = reservation->_schedule.firstTime();
        if (limit != -1 && expiration - first > limit) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration "
                     "(%d days) allowed\n",
                     kLimits, limit / 86400);
            return return_code = RESERVATION_EXPIRE_TOO_LONG;
        }
    }
    return return_code = 0;
}
