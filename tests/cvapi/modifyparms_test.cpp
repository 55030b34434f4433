// The modify request record (CvModifyParms): its wire form, what a decoder
// refuses, and the client call that sends it and reads the negotiator's
// answer (0, or -1 with the result codes, step ids and messages).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/process_testutil.h"
#include "tests/support/PeerListener.h"

namespace {

// Encodes rec into an in-memory stream and copies the result out by length, because the encoding
// may hold zero bytes. A failed route is recorded but does not stop the test, so the caller still
// gets whatever was written up to then.
std::string bytes_of(CvModifyParms &rec) {
    CvMemStream m;
    EXPECT_EQ(1, rec.route(m));
    return std::string(m.data(), m.size());
}

// Decodes into a pre-built record, as the negotiator does; 1 on success.
int decode_into(const std::string &b, CvModifyParms &rec) {
    CvMemStream m(b.data(), b.size());
    // The pointer already names the caller's record, so the decoder fills that record in place and
    // the tests can read the fields from it afterwards.
    Element *e = &rec;
    return Element::route_decode(m, e);
}

TEST(CvModifyParmsTest, EveryValueKindAndTheForwardFlagsSurviveTheWire) {
    // The rows cover int, 64-bit, string and empty string values. 6 << 32 is 25769803776, whose
    // low 32 bits are all zero, so a value cut to 32 bits on the way would come back as 0.
    struct Case {
        int type;
        Element *value;
        std::string text;  // the value as text after the trip
    } cases[] = {
        {CvModifyParms::CONSUMABLE_CPUS, Element::allocate_int(8), "8"},
        {CvModifyParms::CONSUMABLE_MEMORY, Element::allocate_int64(int64_t(6) << 32), "25769803776"},
        {CvModifyParms::WCLIMIT_ADD_MIN | CvModifyParms::FLAG_API_SCHEDULER |
             CvModifyParms::FLAG_HARD_WCLIMIT | CvModifyParms::FLAG_SOFT_WCLIMIT,
         Element::allocate_int(30), "30"},
        {CvModifyParms::RESOURCES, Element::allocate_string("ConsumableCpus(2) Memory(10 mb)"),
         "ConsumableCpus(2) Memory(10 mb)"},
        {CvModifyParms::ACCOUNT_NO, Element::allocate_string(""), ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.type);
        CvModifyParms out;
        out.user_name = "alice";
        // The test reads c.value again further down, after the round trip, while out is still in
        // scope.
        out.set(c.type, c.value, "hostA.12.0");
        std::string b = bytes_of(out);
        CvModifyParms in;
        ASSERT_EQ(1, decode_into(b, in));
        // The whole type word is compared, so the WCLIMIT_ADD_MIN row fails if even one of its
        // three flag bits is lost.
        EXPECT_EQ(c.type, in.modify_type());
        EXPECT_EQ(CV_MODIFY_PARMS, in.sub_type());
        EXPECT_STREQ("alice", in.user_name.chars());
        EXPECT_STREQ("hostA.12.0", in.step().chars());
        // A null value has to end the test here, since the next checks dereference it.
        ASSERT_NE(nullptr, in.value());
        EXPECT_EQ(c.value->type(), in.value()->type());
        string t;
        EXPECT_EQ(c.text, in.value()->to_string(t).chars());
        // Routed on unchanged, the record reads the same again.
        CvModifyParms again;
        // Encodes the decoded record, not the original one, so a field that decoding drops or
        // changes shows up in the second trip.
        ASSERT_EQ(1, decode_into(bytes_of(in), again));
        EXPECT_EQ(in.modify_type(), again.modify_type());
        EXPECT_EQ(in.value()->to_int64(), again.value()->to_int64());
    }
}

// The third type carries a flag bit and must still give its plain keyword, so flags are masked off
// before the lookup. 1 and 19 have names while their outer neighbours 0 and 20 do not, which pins
// both ends of the range.
TEST(CvModifyParmsTest, KeywordsOfTheTypes) {
    EXPECT_STREQ("CONSUMABLE_CPUS", modifyTypeName(1));
    EXPECT_STREQ("WCLIMIT_ADD_MIN", modifyTypeName(3 | CvModifyParms::FLAG_HARD_WCLIMIT));
    EXPECT_STREQ("CLUSTER_OPTION", modifyTypeName(16));
    EXPECT_STREQ("VQ_USER_LIST", modifyTypeName(19));
    EXPECT_STREQ("UNKNOWN", modifyTypeName(0));
    EXPECT_STREQ("UNKNOWN", modifyTypeName(20));
}

// A value that is an object or an array, and a record with more values
// than any change needs, are refused rather than kept.
TEST(CvModifyParmsTest, ADecoderRefusesForeignValuesAndTooManyOfThem) {
    struct Case {
        const char *what;
        std::vector<Element *> values;
    };
    Vector<string> names(0, 5);
    names.insert("a");
    std::vector<Element *> many;
    // The <= makes MAX_VALUES + 1 elements, one more than a record may carry.
    for (int i = 0; i <= CvModifyParms::MAX_VALUES; i++) many.push_back(Element::allocate_int(i));
    Case cases[] = {
        {"an array value", {Element::allocate_array(CV_STRING_ARRAY, names)}},
        {"an object value", {new CvModifyParms()}},
        {"too many values", many},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        CvModifyParms out;
        // The members are filled directly because set() takes a single value. One type and one
        // step are present, as in an ordinary request, so that the refusal comes from the values.
        out.types.insert(CvModifyParms::JOB_CLASS);
        out.step_list.insert("h.1.0");
        for (Element *v : c.values) out.values.insert(v);
        std::string b = bytes_of(out);
        CvModifyParms in;
        EXPECT_EQ(0, decode_into(b, in));
        // Even when decoding fails part of the way, the record must not have taken in the surplus
        // element.
        EXPECT_LE(in.values.size(), static_cast<int>(CvModifyParms::MAX_VALUES));
    }
    // At the limit the record passes.
    CvModifyParms out;
    out.types.insert(CvModifyParms::JOB_CLASS);
    // Exactly MAX_VALUES elements. Together with the refused row above, this fixes the limit from
    // both sides.
    for (int i = 0; i < CvModifyParms::MAX_VALUES; i++) out.values.insert(Element::allocate_int(i));
    CvModifyParms in;
    ASSERT_EQ(1, decode_into(bytes_of(out), in));
    EXPECT_EQ(static_cast<int>(CvModifyParms::MAX_VALUES), in.values.size());
}

// A stand-in negotiator that reads the request and answers as told.
struct Answer {
    int rc;  // -9: no answer at all
    std::vector<int> codes;
    std::vector<std::string> steps;
    bool with_messages;  // a negotiator above version 149
    std::vector<std::string> messages;
};

// Writes the answer as two records. The first holds rc alone, and the second, with the arrays,
// follows only when rc is not 0, so a client has to look at rc before it knows whether to read on.
void write_answer(CvConnStream &s, const Answer &a) {
    s.encode();
    // route takes a variable it could also decode into, so the const answer's rc is copied first.
    int rc = a.rc;
    s.route(rc);
    s.endofrecord(true);
    if (rc == 0) return;
    Vector<int> codes(0, 5);
    Vector<string> steps(0, 5), messages(0, 5);
    for (int c : a.codes) codes.insert(c);
    for (const std::string &t : a.steps) steps.insert(t.c_str());
    for (const std::string &t : a.messages) messages.insert(t.c_str());
    // The order is fixed: codes, steps, then messages. Without messages the third array is left
    // out altogether rather than sent empty, so the record simply ends after two.
    Element *e[3] = {Element::allocate_array(CV_INTEGER, codes),
                     Element::allocate_array(CV_STRING_ARRAY, steps),
                     a.with_messages ? Element::allocate_array(CV_STRING_ARRAY, messages) : nullptr};
    for (Element *x : e)
        if (x) {
            x->route(s);
            Element::free_elem(x);
        }
    s.endofrecord(true);
}

TEST(CvModifyCommandTest, TheClientReadsEachFormOfTheAnswer) {
    cvtest::TempDir dir;
    CvMungeDaemon munge;
    // Without a running munged the test is skipped, not failed.
    if (munge.start(dir.path.c_str()) != 0)
        GTEST_SKIP() << "munged is not available: " << munge.error().chars();
    // Rows two and four both expect no messages, but by different routes: the second sends an
    // empty third array, the fourth sends none. The last row closes without answering.
    const Answer cases[] = {
        {0, {}, {}, true, {}},
        {-1, {-15}, {"h.9.0"}, true, {}},
        {-1, {-28}, {"h.1.0"}, true, {"cvmodify: 2512-590 Syntax error"}},
        {-1, {-14}, {"h.1.0"}, false, {}},
        {-9, {}, {}, false, {}},
    };
    for (const Answer &a : cases) {
        SCOPED_TRACE(a.rc);
        std::string seen_step;
        int seen_code = 0, seen_type = 0;
        // The handler writes to the seen_ variables by reference. They are declared before peer,
        // so they outlive it.
        pool::PeerListener peer(0, [&](int code, CvConnStream &s) {
            seen_code = code;
            CvModifyParms rec;
            Element *e = &rec;
            if (!Element::route_decode(s, e)) return false;
            // Finishes the request's record before the stream is turned round for the answer.
            s.skiprecord();
            seen_type = rec.modify_type();
            seen_step = rec.step().chars();
            // The request has been read by now, so the seen_ checks hold for this row too.
            if (a.rc == -9) return false;
            write_answer(s, a);
            return true;
        });
        MachineQueue *q = new MachineStreamQueue(nullptr, peer.port);
        q->setHost("127.0.0.1");
        q->setTimeout(3000);
        CvModifyParms rec;
        rec.set(CvModifyParms::ACCOUNT_NO, Element::allocate_string("acct9"), "h.1.0");
        CvModifyReply reply;
        reply.codes.insert(99);  // a previous answer is not kept
        int got = cv_modify_command(q, &rec, &reply, 10000);
        q->shutdown();
        q->rel_ref("test");
        // Checked before the unanswered row leaves the loop, which shows that the request went out
        // in every case.
        EXPECT_EQ(35, seen_code);
        EXPECT_EQ(CvModifyParms::ACCOUNT_NO, seen_type);
        EXPECT_EQ("h.1.0", seen_step);
        if (a.rc == -9) {
            // 0 means that no answer came. A negotiator that refuses the change still gives 1,
            // with its -1 in reply.rc.
            EXPECT_EQ(0, got);
            continue;
        }
        ASSERT_EQ(1, got);
        EXPECT_EQ(a.rc, reply.rc);
        // The size is asserted before the elements are indexed. In the success row it must be 0,
        // so the 99 put in earlier has to be gone.
        ASSERT_EQ(static_cast<int>(a.codes.size()), reply.codes.size());
        for (size_t i = 0; i < a.codes.size(); i++) EXPECT_EQ(a.codes[i], reply.codes[static_cast<int>(i)]);
        ASSERT_EQ(static_cast<int>(a.steps.size()), reply.step_ids.size());
        for (size_t i = 0; i < a.steps.size(); i++)
            EXPECT_EQ(a.steps[i], reply.step_ids[static_cast<int>(i)].chars());
        ASSERT_EQ(static_cast<int>(a.messages.size()), reply.messages.size());
        for (size_t i = 0; i < a.messages.size(); i++)
            EXPECT_EQ(a.messages[i], reply.messages[static_cast<int>(i)].chars());
    }
}

}  // namespace
