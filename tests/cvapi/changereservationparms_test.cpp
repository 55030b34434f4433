// The change-reservation request record: every field crosses the wire, the
// schedule travels only when one is asked for, a bare record reads as "no
// change asked", an unreadable schedule is refused, and printData shows
// the request.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using Parms = CvChangeReservationParms;

std::string bytes_of(Parms &rec) {
    CvMemStream m;
    EXPECT_EQ(1, rec.route(m));
    return std::string(m.data(), m.size());
}

// Reads a record back through the general Element entry point, which picks the type from the
// bytes. Null means refused or of another type, and an element of another type is freed here. A
// record that is returned belongs to the caller, who gives it back with Element::free_elem.
Parms *decode(const std::string &b) {
    CvMemStream m(b.data(), b.size());
    Element *e = nullptr;
    if (Element::route_decode(m, e) != 1 || e == nullptr) return nullptr;
    Parms *r = dynamic_cast<Parms *>(e);
    if (r == nullptr) Element::free_elem(e);
    return r;
}

// The form in which codes stand on the wire, highest byte first: 3600 becomes 00 00 0e 10.
std::string be32(int v) {
    const char b[4] = {char((v >> 24) & 0xff), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    return std::string(b, 4);
}

bool has_code(const std::string &bytes, int code) { return bytes.find(be32(code)) != std::string::npos; }

// Asks for every kind of change, including those whose value is 0, such as START_TIME and
// remove_on_idle_mode, so a lost field would read as NOT_ASKED and show up.
void fill(Parms &r) {
    r.reservation_id = string("sch.example.12.r.3");
    r.start_time_type = Parms::START_TIME;
    // 2 to the power 33 has 32 zero bits at the bottom, so a cut to 32 bits would arrive as 0.
    r.start_time = int64_t(1) << 33;  // beyond 32 bits
    r.duration_type = Parms::DURATION_ADD;
    // Negative, like number_of_nodes below, so that the sign has to survive the trip.
    r.duration = -600;
    r.resource_type = Parms::RESERVATION_DEL_HOSTS;
    r.number_of_nodes = -2;
    r.number_of_vq_cnodes = 64;
    r.node_list_input.insert(string("n1"));
    r.node_list_input.insert(string("n2"));
    r.job_step = string("h.4.0");
    r.shared_mode = 1;
    r.remove_on_idle_mode = 0;
    r.user_list_type = Parms::RESERVATION_ADD_USERS;
    r.user_list.insert(string("ann"));
    r.group_list_type = Parms::RESERVATION_DEL_GROUPS;
    r.group_list.insert(string("staff"));
    r.group_list.insert(string("ops"));
    r.owner_change = 1;
    r.new_owner = string("bob");
    r.group_change = 1;
    r.new_group = string("proj");
    r.binding_method = 8;
    // Cut to 32 bits this would arrive as just 86400.
    r.expiration = (int64_t(1) << 33) + 86400;
    r.single_occurrence = true;
    RecurringSchedule s;
    // ASSERT needs a function that returns void, and on failure it leaves only fill; the calling
    // test goes on.
    ASSERT_TRUE(s.initialize("0 8 * * 1-5"));
    // s ends with this function, while the callers route and print the record later, so they rely
    // on the record not needing s any more.
    r.setRecurrence(&s);
}

}  // namespace

TEST(CvChangeReservationParmsTest, EveryFieldCrossesTheWire) {
    Parms out;
    fill(out);
    std::string b = bytes_of(out);
    Parms *in = decode(b);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->reservation_id.chars(), "sch.example.12.r.3");
    // Plain numbers instead of the enum names used in fill, so a renumbered enum, which would
    // change the wire values, fails here.
    EXPECT_EQ(in->start_time_type, 0);
    EXPECT_EQ(in->start_time, out.start_time);
    EXPECT_EQ(in->duration_type, 3);
    EXPECT_EQ(in->duration, -600);
    EXPECT_EQ(in->resource_type, 8);
    EXPECT_EQ(in->number_of_nodes, -2);
    EXPECT_EQ(in->number_of_vq_cnodes, 64);
    ASSERT_EQ(in->node_list_input.size(), 2);
    // The second entry is checked because lists must keep their order as well as their contents.
    EXPECT_STREQ(in->node_list_input[1].chars(), "n2");
    EXPECT_STREQ(in->job_step.chars(), "h.4.0");
    EXPECT_EQ(in->shared_mode, 1);
    EXPECT_EQ(in->remove_on_idle_mode, 0);
    EXPECT_EQ(in->user_list_type, 12);
    ASSERT_EQ(in->user_list.size(), 1);
    EXPECT_STREQ(in->user_list[0].chars(), "ann");
    EXPECT_EQ(in->group_list_type, 16);
    ASSERT_EQ(in->group_list.size(), 2);
    EXPECT_STREQ(in->group_list[1].chars(), "ops");
    EXPECT_EQ(in->owner_change, 1);
    EXPECT_STREQ(in->new_owner.chars(), "bob");
    EXPECT_EQ(in->group_change, 1);
    EXPECT_STREQ(in->new_group.chars(), "proj");
    EXPECT_EQ(in->binding_method, 8);
    EXPECT_EQ(in->expiration, out.expiration);
    EXPECT_TRUE(in->single_occurrence);
    ASSERT_TRUE(in->hasRecurrence());
    EXPECT_STREQ(in->recurrence->crontabText().chars(), "0 8 * * 1-5");
    Element::free_elem(in);
}

TEST(CvChangeReservationParmsTest, NothingAskedUnlessSentAndNoScheduleWithoutOne) {
    // A request without a schedule leaves its code out.
    Parms plain;
    plain.reservation_id = string("h.1.r");
    plain.duration_type = Parms::DURATION;
    plain.duration = 3600;
    std::string b = bytes_of(plain);
    EXPECT_FALSE(has_code(b, CV_CHRES_RECURRENCE));
    // This code is sent even though the request never set the field; only the schedule is left out
    // when there is none.
    EXPECT_TRUE(has_code(b, CV_CHRES_SINGLE_OCCURRENCE));
    Parms *in = decode(b);
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->hasRecurrence());
    EXPECT_EQ(in->duration_type, 2);
    // The duration was asked for and the start time was not, so one kind arrives set and the other
    // stays at -1.
    EXPECT_EQ(in->start_time_type, -1);
    Element::free_elem(in);

    // A record of nothing but its end marker: every kind of change reads as
    // not asked, with the initial values of the value fields.
    std::string bare = b.substr(0, 8) + std::string(4, '\0');
    // bare is the first eight bytes of the good record and then four zero bytes, so the decoder
    // meets the end before any field.
    Parms *d = decode(bare);
    ASSERT_NE(d, nullptr);
    for (int type :
         {d->start_time_type, d->duration_type, d->resource_type, d->shared_mode, d->remove_on_idle_mode,
          d->user_list_type, d->group_list_type, d->owner_change, d->group_change})
        EXPECT_EQ(type, Parms::NOT_ASKED);
    EXPECT_EQ(d->number_of_vq_cnodes, 0);
    EXPECT_EQ(d->binding_method, 0);
    EXPECT_EQ(d->expiration, 0);
    EXPECT_FALSE(d->single_occurrence);
    EXPECT_FALSE(d->hasRecurrence());
    EXPECT_EQ(d->reservation_id.length(), 0);
    Element::free_elem(d);

    // A cut record is refused.
    EXPECT_EQ(decode(b.substr(0, b.size() - 6)), nullptr);
}

TEST(CvChangeReservationParmsTest, AnUnreadableScheduleIsRefused) {
    Parms r;
    r.reservation_id = string("h.1.r");
    RecurringSchedule s;
    ASSERT_TRUE(s.initialize("30 9 * * *"));
    r.setRecurrence(&s);
    std::string b = bytes_of(r);
    const std::string good = "30 9 * * *";
    // The schedule travels as its crontab text, so it can be found and altered in the raw bytes.
    size_t at = b.find(good);
    ASSERT_NE(at, std::string::npos);
    // Keeping the length leaves everything around the text in place, so the refusal can only come
    // from the schedule itself: minutes run from 0 to 59.
    b.replace(at, good.size(), "99 9 * * *");  // same length: only the minute is out of range
    EXPECT_EQ(decode(b), nullptr);
}

TEST(CvChangeReservationParmsTest, PrintDataLogsTheRequest) {
    testutil::LogCapture cap(D_RESERVATION, true);
    Parms r;
    fill(r);
    r.printData("ChangeReservationInboundTransaction::receiveRequestfromAPI");
    cap.restore();
    EXPECT_EQ(cap.count("ChangeReservationInboundTransaction::receiveRequestfromAPI: change reservation "
                        "sch.example.12.r.3 single_occurrence=1"),
              1);
    // Kinds are logged as number and name together, and a count of 1 means that the line was
    // written once, not repeated.
    EXPECT_EQ(cap.count("duration_type=3(DURATION_ADD) duration=-600"), 1);
    EXPECT_EQ(cap.count("resource_type=8(RESERVATION_DEL_HOSTS)"), 1);
    EXPECT_EQ(cap.count("node_list=(n1 n2) job_step=h.4.0"), 1);
    // Lists are shown in parentheses, separated by spaces, in the order of insertion.
    EXPECT_EQ(cap.count("group_list_type=16(RESERVATION_DEL_GROUPS) group_list=(staff ops)"), 1);
    EXPECT_EQ(cap.count("owner_change=1 new_owner=bob"), 1);
    EXPECT_EQ(cap.count("recurrence=0 8 * * 1-5"), 1);
}
