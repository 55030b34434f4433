// The make-reservation request record: every field crosses the wire, the
// schedule travels only for a recurring reservation, a reader of an older
// writer keeps its defaults, and printData shows what was asked.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Encodes a record into a new memory stream and copies its bytes out. A failed route() is reported
// with EXPECT because gtest's ASSERT macros need a function returning void; the bytes written so
// far are still returned.
std::string bytes_of(CvMakeReservationParms &rec) {
    CvMemStream m;
    EXPECT_EQ(1, rec.route(m));
    return std::string(m.data(), m.size());
}

// Decodes as the daemons do: a fresh element from the context factory.
CvMakeReservationParms *decode(const std::string &b) {
    // A stream built over existing bytes can be read at once, so no decode() call comes first. The
    // caller owns the element returned and gives it back with Element::free_elem.
    CvMemStream m(b.data(), b.size());
    Element *e = nullptr;
    if (Element::route_decode(m, e) != 1 || e == nullptr) return nullptr;
    CvMakeReservationParms *r = dynamic_cast<CvMakeReservationParms *>(e);
    // An element of another type is freed here, because the caller gets null and could not release
    // it.
    if (r == nullptr) Element::free_elem(e);
    return r;
}

// Tells whether the four bytes of a code, highest byte first, occur at any offset of an encoded
// record. Code 258, for example, is searched for as 00 00 01 02.
bool has_code(const std::string &bytes, int code) {
    const char be[4] = {char((code >> 24) & 0xff), char((code >> 16) & 0xff), char((code >> 8) & 0xff),
                        char(code & 0xff)};
    // The length is given explicitly because a code can contain zero bytes, which would end a C
    // string early.
    return bytes.find(std::string(be, 4)) != std::string::npos;
}

// Fills the record the tests share. The schedule is what makes it recurring: the second test
// empties that one field and isRecurring() turns false.
void fill_recurring(CvMakeReservationParms &r) {
    r.start_time = int64_t(1) << 33;  // beyond 32 bits
    r.duration = 3600;
    r.data_type = CvMakeReservationParms::RESERVATION_BY_JOBSTEP;
    r.number_of_vq_cnodes = 32;
    r.number_of_nodes = 3;
    r.node_list.insert(string("n1"));
    r.node_list.insert(string("n2"));
    r.job_step = string("h.4.0");
    r.mode = CvMakeReservationParms::MODE_SHARED | CvMakeReservationParms::MODE_SOFT;
    r.userlist.insert(string("ann"));
    r.grouplist.insert(string("staff"));
    r.cv_group = string("proj");
    r.submit_host = string("sub.example");
    // Thirty days (2592000 seconds) after start_time, so this field also needs more than 32 bits.
    r.expiration = (int64_t(1) << 33) + 86400 * 30;
    r.schedule = string("0 8 * * 1-5");
    r.reservation_number = 17;
    r.schedd_host = string("sch.example");
    r.is_administrator = 1;
    r.owner = string("ann");
    r.bind_job = 1;
}

}  // namespace

TEST(CvMakeReservationParmsTest, EveryFieldCrossesTheWire) {
    CvMakeReservationParms out;
    fill_recurring(out);
    std::string b = bytes_of(out);
    CvMakeReservationParms *in = decode(b);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->start_time, out.start_time);
    EXPECT_EQ(in->duration, 3600);
    // The number is written out instead of the constant, so renumbering the constant shows up
    // here. The 9 expected of mode below is unrelated: it is the two mode flags combined.
    EXPECT_EQ(in->data_type, 9);
    EXPECT_EQ(in->number_of_vq_cnodes, 32);
    EXPECT_EQ(in->number_of_nodes, 3);
    // The size is asserted before the list is indexed, so a short list ends the test instead of
    // being read past its end.
    ASSERT_EQ(in->node_list.size(), 2);
    EXPECT_STREQ(in->node_list[1].chars(), "n2");
    EXPECT_STREQ(in->job_step.chars(), "h.4.0");
    EXPECT_EQ(in->mode, 9);
    ASSERT_EQ(in->userlist.size(), 1);
    EXPECT_STREQ(in->grouplist[0].chars(), "staff");
    EXPECT_STREQ(in->cv_group.chars(), "proj");
    EXPECT_STREQ(in->submit_host.chars(), "sub.example");
    EXPECT_EQ(in->expiration, out.expiration);
    EXPECT_TRUE(in->isRecurring());
    EXPECT_STREQ(in->schedule.chars(), "0 8 * * 1-5");
    EXPECT_EQ(in->reservation_number, 17);
    EXPECT_STREQ(in->schedd_host.chars(), "sch.example");
    EXPECT_EQ(in->is_administrator, 1);
    EXPECT_STREQ(in->owner.chars(), "ann");
    EXPECT_EQ(in->bind_job, 1);
    EXPECT_STREQ(in->reservationId().chars(), "sch.example.17.r");
    Element::free_elem(in);
}

TEST(CvMakeReservationParmsTest, AOneTimeRequestCarriesNoScheduleAndOlderWritersLeaveDefaults) {
    CvMakeReservationParms r;
    fill_recurring(r);
    r.schedule = string();
    std::string b = bytes_of(r);
    EXPECT_FALSE(has_code(b, CV_MKRES_SCHEDULE));
    // A field written with every request is searched for too, which shows that the missing
    // schedule code is not just a search that finds nothing.
    EXPECT_TRUE(has_code(b, CV_MKRES_BIND_JOB));
    CvMakeReservationParms *in = decode(b);
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->isRecurring());
    Element::free_elem(in);

    // A record of nothing but its end marker: every field keeps its
    // initial value (no number drawn yet: -1).
    CvMakeReservationParms empty_src;
    // The first 8 bytes are kept because the factory needs them to create the right element; the
    // four zero bytes added below then end the record before its first field.
    std::string header = bytes_of(empty_src).substr(0, 8);
    std::string bare = header + std::string(4, '\0');
    CvMakeReservationParms *d = decode(bare);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reservation_number, -1);
    EXPECT_EQ(d->bind_job, 0);
    EXPECT_EQ(d->expiration, 0);
    // An empty host, the number -1 and the suffix give ".-1.r", by the same pattern that gives
    // "sch.example.17.r" for a filled record.
    EXPECT_STREQ(d->reservationId().chars(), ".-1.r");
    Element::free_elem(d);

    // A cut record is refused.
    EXPECT_EQ(decode(b.substr(0, b.size() - 6)), nullptr);
}

TEST(CvMakeReservationParmsTest, PrintDataLogsTheRequest) {
    testutil::LogCapture cap(D_RESERVATION, true);
    CvMakeReservationParms r;
    fill_recurring(r);
    r.printData("LmDaemon::makeReservationCommand");
    // Capturing ends before the lines are counted; what was captured stays readable. A count of
    // exactly 1 also rules out a line logged twice.
    cap.restore();
    EXPECT_EQ(
        cap.count(
            "LmDaemon::makeReservationCommand: reservation sch.example.17.r: owner=ann administrator=1"),
        1);
    EXPECT_EQ(cap.count("data_type=9(RESERVATION_BY_JOBSTEP)"), 1);
    EXPECT_EQ(cap.count("node_list=(n1 n2) job_step=h.4.0 bind_job=1"), 1);
    EXPECT_EQ(cap.count("schedule=0 8 * * 1-5"), 1);
}
