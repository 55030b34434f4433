// Recurring test reservations: a schedule made from a period; steps of a
// job a reservation request names.
#ifndef TESTS_CM_RESV_TESTUTIL_H
#define TESTS_CM_RESV_TESTUTIL_H

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/cm_testutil.h"
#include "cvapi/model/Reservation.h"

namespace cmtest {

// The step joins its job, gets a reference of the test ("test") and is
// admitted into the negotiator's trees and queues.
inline void join_and_admit(cm &p, cmJob *job, cmStep *s) {
    job->addStep(s);
    s->get_ref("test");
    {
        UpdateQueuesLock l(p);
        s->initialize();
    }
    admit_step(p, s);
}

// Makes r recur every `period` seconds (60, 3600 or 86400) from its start,
// moved to the minute at or before it, `count` times (-1: without end,
// else the expiration is the last occurrence's start). The test process
// runs on UTC's calendar from here on, so that whole days stay 86400 s.
inline void recur(Reservation *r, int period, int count) {
    setenv("TZ", "UTC", 1);
    tzset();
    r->_start_time = r->_start_time / 60 * 60;
    const time_t t = static_cast<time_t>(r->_start_time);
    struct tm tm;
    gmtime_r(&t, &tm);
    std::string cron = "* * * * *";
    if (period == 3600)
        cron = std::to_string(tm.tm_min) + " * * * *";
    else if (period == 86400)
        cron = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    r->_recurring = true;
    r->_schedule.initialize(cron.c_str(), t);
    r->_expiration = count > 0 ? static_cast<int64_t>(r->_schedule.timeAtIndex(count - 1)) : -1;
}

}  // namespace cmtest

#endif
