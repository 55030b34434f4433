// The orderings of the reservation trees.
#include <gtest/gtest.h>

#include "cm/core/QueueOrder.h"
#include "cm/resv/cmReservation.h"

namespace {

TEST(ReservationOrder, ByIdByStartTimeAndOccurrencesAlike) {
    cmReservation a(string("node1.4.r")), b(string("node1.5.r")), occ(string("node1.4.r.3"));
    string key("node1.5.r");
    EXPECT_LT(reservation_id_compare(&a, &key), 0);
    EXPECT_EQ(reservation_id_compare(&b, &key), 0);

    a._start_time = 200;
    b._start_time = 100;
    EXPECT_GT(reservation_start_time_compare(&a, &b), 0);
    b._start_time = 200;  // same start: the id decides, never equal
    EXPECT_LT(reservation_start_time_compare(&a, &b), 0);

    // Every occurrence of a recurring reservation is the reservation on a
    // machine's reservation path.
    EXPECT_EQ(reservation_compare(&a, &occ), 0);
    EXPECT_NE(reservation_compare(&b, &occ), 0);
}

}  // namespace
