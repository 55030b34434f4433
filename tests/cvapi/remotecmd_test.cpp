// The records of a command another cluster performs: each request kind
// carries its origin and its digest across the wire (a changed field fails
// the digest), and the answer kinds bring back what the command asked for.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cvapi/api/CvJobControl.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// `e` over the wire and back, as a new element of the kind the bytes name.
Element *round_trip(Element *e) {
    // The bytes are written to one stream and read through a second one built over them, so
    // reading begins at the first byte.
    CvMemStream m;
    EXPECT_EQ(1, Element::route_encode(m, e));
    CvMemStream in(m.data(), m.size());
    // Decoding creates the element, and the caller has to delete it; the tests do so through
    // unique_ptr. A failed decode is only recorded here, since this function returns a value.
    Element *out = nullptr;
    EXPECT_EQ(1, Element::route_decode(in, out));
    return out;
}

// Makes a new record on each call, so no two commands share one. The values all differ from each
// other, so two fields exchanged on the way would show up in the comparisons.
RemoteCmdParms *origin() {
    RemoteCmdParms *r = new RemoteCmdParms();
    r->origcluster = "A";
    r->remotecluster = "B";
    r->orighostname = "nodeA1";
    r->localoutboundschedd = "gwA";
    r->remoteinboundschedd = "gwB";
    r->origsocketport = 40123;
    r->queryorigcmd = 31;
    r->targethostname = "nodeB7";
    r->origusername = "corvtest";
    return r;
}

TEST(RemoteCmdRecordsTest, EveryKindCarriesItsOriginAndADigestThatAChangedFieldFails) {
    struct Case {
        // make returns a new record that the caller owns, filled with data typical of its kind.
        // change alters one of those fields and casts without a check, so it may only be given a
        // record of the same kind.
        const char *kind;
        std::function<CmdParms *()> make;
        std::function<void(CmdParms *)> change;  // one field of the kind
    };
    const Case cases[] = {
        {"prio",
         [] {
             CvPrioParms *p = new CvPrioParms();
             p->value = 7;
             p->job_list.insert("nodeB7.3");
             return p;
         },
         [](CmdParms *p) { static_cast<CvPrioParms *>(p)->value = 8; }},
        {"cancel",
         [] {
             CvCancelParms *p = new CvCancelParms();
             p->step_list.insert("nodeB7.3.0");
             p->user_list.insert("corvtest");
             return p;
         },
         [](CmdParms *p) { static_cast<CvCancelParms *>(p)->step_list[0] = "nodeB7.4.0"; }},
        {"hold",
         [] {
             CvHoldParms *p = new CvHoldParms();
             p->request_type = CvHoldParms::RELEASE;
             p->host_list.insert("nodeB7");
             return p;
         },
         [](CmdParms *p) { static_cast<CvHoldParms *>(p)->request_type = CvHoldParms::USER_HOLD; }},
        {"modify",
         [] {
             CvModifyParms *p = new CvModifyParms();
             p->set(CvModifyParms::SYSPRIO, Element::allocate_int(20), string("nodeB7.3.0"));
             return p;
         },
         [](CmdParms *p) { static_cast<CvModifyParms *>(p)->step_list[0] = "nodeB7.9.0"; }},
        {"checkpoint",
         [] {
             CkptParms *p = new CkptParms();
             p->step_id = "nodeB7.3.0";
             p->flag = 1;
             return p;
         },
         [](CmdParms *p) { static_cast<CkptParms *>(p)->flag = 0; }},
        {"query",
         [] {
             QueryParms *p = new QueryParms();
             p->query_flags = QueryParms::QUERY_USER;
             p->user_list.insert("corvtest");
             return p;
         },
         [](CmdParms *p) { static_cast<QueryParms *>(p)->user_list[0] = "root"; }},
    };
    for (const Case &c : cases) {
        std::unique_ptr<CmdParms> p(c.make());
        // The origin and the fields of the kind have to be in place before enCryptData runs. The
        // digest is taken over them, and altering either later makes the check fail, as the end of
        // this loop shows.
        p->remote_cmd_parms = origin();
        p->user_name = "corvtest";
        p->uid = 1234;
        p->command_code = 142;
        // The digest is stored in the record itself, in encrypted_data, and therefore travels with
        // it. It has 8 entries for each kind.
        ASSERT_EQ(1, enCryptData(p.get(), p->encrypted_data)) << c.kind;
        EXPECT_EQ(8, p->encrypted_data.size()) << c.kind;
        EXPECT_EQ(1, cv_check_encrypted_data(p.get())) << c.kind;

        std::unique_ptr<Element> e(round_trip(p.get()));
        // The cast gives null if the bytes produced something other than a command, or nothing,
        // and the ASSERT then stops before the result is used. Comparing sub_type narrows it down
        // to the very kind that was sent.
        CmdParms *got = dynamic_cast<CmdParms *>(e.get());
        ASSERT_NE(got, nullptr) << c.kind;
        EXPECT_EQ(p->sub_type(), got->sub_type()) << c.kind;
        EXPECT_EQ(1234, got->uid) << c.kind;
        EXPECT_EQ(142, got->command_code) << c.kind;
        ASSERT_NE(got->remote_cmd_parms, nullptr) << c.kind;
        EXPECT_EQ(std::string("B"), got->remote_cmd_parms->remotecluster.chars()) << c.kind;
        // Checking the decoded record proves that the fields the digest depends on arrive with the
        // same values, because the check works on what was read and not on p.
        EXPECT_EQ(1, cv_check_encrypted_data(got)) << c.kind << ": the digest holds after the wire";

        // Only the decoded record is altered. p keeps its fields and its digest, so it can be sent
        // again below for the test of the origin.
        c.change(got);
        EXPECT_EQ(0, cv_check_encrypted_data(got)) << c.kind << ": a changed field";
        std::unique_ptr<Element> again(round_trip(p.get()));
        CmdParms *moved = static_cast<CmdParms *>(again.get());
        // Nothing of the command changes here, only the cluster it claims to come from. The digest
        // thus ties a request to its issuer as well as to its contents.
        moved->remote_cmd_parms->origcluster = "C";
        EXPECT_EQ(0, cv_check_encrypted_data(moved)) << c.kind << ": another issuing cluster";
        moved->encrypted_data.clear();
        EXPECT_EQ(0, cv_check_encrypted_data(moved)) << c.kind << ": no digest";
    }
}

// Two records with the same job list are encoded, one as constructed and one with uid set to -1.
// Equal bytes mean that the assignment made no difference to what is sent. Neither has an origin
// attached.
TEST(RemoteCmdRecordsTest, ALocalRecordTravelsWithoutTheRemoteFields) {
    CvCancelParms plain;
    plain.job_list.insert("n.1");
    CvMemStream a;
    ASSERT_EQ(1, plain.route(a));
    CvCancelParms bare;
    bare.job_list.insert("n.1");
    bare.uid = -1;
    CvMemStream b;
    ASSERT_EQ(1, bare.route(b));
    // The strings are built with an explicit length because the encoded bytes may contain zeros,
    // at which a plain C string would end.
    EXPECT_EQ(std::string(a.data(), a.size()), std::string(b.data(), b.size()));
    // A checkpoint order keeps its origin under its own code.
    CkptParms ck;
    // No digest is computed for this one: the origin has to arrive whether or not the command
    // carries a digest.
    ck.remote_cmd_parms = origin();
    std::unique_ptr<Element> e(round_trip(&ck));
    CkptParms *got = dynamic_cast<CkptParms *>(e.get());
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->remote_cmd_parms, nullptr);
    EXPECT_EQ(std::string("nodeB7"), got->remote_cmd_parms->targethostname.chars());
}

TEST(RemoteCmdRecordsTest, TheOriginAndItsCopyKeepEveryField) {
    std::unique_ptr<RemoteCmdParms> r(origin());
    std::unique_ptr<Element> e(round_trip(r.get()));
    // copy returns a new object, which the unique_ptr deletes. It is made from the decoded record,
    // not from r, so it has been through both the wire and the copying.
    std::unique_ptr<RemoteCmdParms> c(static_cast<RemoteCmdParms *>(e.get())->copy());
    // Both records are held to the same values. A field lost on the wire fails for both, while one
    // forgotten in copy fails only for the second.
    for (RemoteCmdParms *x : {static_cast<RemoteCmdParms *>(e.get()), c.get()}) {
        EXPECT_EQ(std::string("A"), x->origcluster.chars());
        EXPECT_EQ(std::string("B"), x->remotecluster.chars());
        EXPECT_EQ(std::string("nodeA1"), x->orighostname.chars());
        EXPECT_EQ(std::string("gwA"), x->localoutboundschedd.chars());
        EXPECT_EQ(std::string("gwB"), x->remoteinboundschedd.chars());
        EXPECT_EQ(40123, x->origsocketport);
        EXPECT_EQ(31, x->queryorigcmd);
        EXPECT_EQ(std::string("nodeB7"), x->targethostname.chars());
        EXPECT_EQ(std::string("corvtest"), x->origusername.chars());
    }
}

TEST(RemoteCmdAnswersTest, EachKindBringsBackWhatItCarries) {
    // The answer of each query code, and none for another code.
    const struct {
        int code;
        int sub_type;
    } kinds[] = {{18, CV_QCLUSTER_RETURN_DATA},   {31, CV_QJOB_RETURN_DATA},
                 {32, CV_QMACHINE_RETURN_DATA},   {119, CV_QCLASS_RETURN_DATA},
                 {141, CV_QMCLUSTER_RETURN_DATA}, {150, CV_QVQ_RETURN_DATA}};
    for (const auto &k : kinds) {
        // The code of the query selects the class of the answer. The caller owns the object and
        // deletes it; a code that has no answer, such as 38, gives null and no generic object.
        ReturnData *rd = cv_new_query_return_data(k.code);
        ASSERT_NE(rd, nullptr) << k.code;
        EXPECT_EQ(k.sub_type, rd->sub_type()) << k.code;
        delete rd;
    }
    EXPECT_EQ(cv_new_query_return_data(38), nullptr);

    // Jobs in order, each held by the list.
    QJobReturnData jobs;
    // The list keeps the order of insertion, so after the round trip "nodeB7.4" must be at
    // position 1.
    for (const char *id : {"nodeB7.3", "nodeB7.4"}) {
        Job *j = new Job();
        j->set_id(id);
        jobs.append(j);
    }
    jobs._rc = 0;
    jobs._cmd = 31;
    jobs._flags = 1;
    std::unique_ptr<Element> e(round_trip(&jobs));
    QJobReturnData *got = dynamic_cast<QJobReturnData *>(e.get());
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(2u, got->objects().size());
    EXPECT_EQ(std::string("nodeB7.4"), static_cast<Job *>(got->objects()[1])->id().chars());
    EXPECT_EQ(31, got->_cmd);
    EXPECT_EQ(1, got->_flags);

    // A refused modification's per-step results.
    ModifyReturnData mod;
    // The step and its result share the same position in the two lists. errorMessages is left
    // empty, and it has to come back empty and not shift the lists around it.
    mod._rc = -2;
    mod.stepIds.insert("nodeB7.3.0");
    mod.acks.insert(CvModifyParms::RC_NOT_OWNER);
    std::unique_ptr<Element> m(round_trip(&mod));
    ModifyReturnData *mg = dynamic_cast<ModifyReturnData *>(m.get());
    ASSERT_NE(mg, nullptr);
    EXPECT_EQ(-2, mg->_rc);
    ASSERT_EQ(1, mg->acks.size());
    EXPECT_EQ(CvModifyParms::RC_NOT_OWNER, mg->acks[0]);
    EXPECT_EQ(0, mg->errorMessages.size());

    // The classes, and those configured there.
    QclassReturnData cls;
    // The first four lists run in parallel: position 0 says that "small" has 4 slots at most and 3
    // of them free. configuredClassNames stands apart and may be longer, here two names against
    // one.
    cls.classNames.insert("small");
    cls.maximumSlots.insert(4);
    cls.freeSlots.insert(3);
    cls.classConstraints.insert(1);
    cls.configuredClassNames.insert("small");
    cls.configuredClassNames.insert("large");
    std::unique_ptr<Element> c(round_trip(&cls));
    QclassReturnData *cg = dynamic_cast<QclassReturnData *>(c.get());
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(3, cg->freeSlots[0]);
    ASSERT_EQ(2, cg->configuredClassNames.size());
    EXPECT_EQ(std::string("large"), cg->configuredClassNames[1].chars());

    QMclusterReturnData mc;
    // The text has two blanks in a row, which have to arrive unchanged.
    mc.scheddVersion = "1.0.0.0  corv1";
    std::unique_ptr<Element> v(round_trip(&mc));
    EXPECT_EQ(std::string("1.0.0.0  corv1"),
              static_cast<QMclusterReturnData *>(v.get())->scheddVersion.chars());
}

TEST(RemoteCmdAnswersTest, TheSendResultOfAnAnswer) {
    const struct {
        int cmd, rc, result;
    } cases[] = {
        {135, 1, CV_SEND_DELIVERED},                          // sent to the central manager there
        {135, CmdParms::REPLY_REFUSED, CV_SEND_NOT_ALLOWED},  // refused by it, with its result
        {135, CmdParms::REPLY_NOT_FOUND, CV_SEND_NOT_FOUND},
        {135, CmdParms::REPLY_NEEDS_ADMIN, CV_SEND_NOT_ADMIN},
        {135, CmdParms::REPLY_UNCHANGED, CV_SEND_UNCHANGED},
        {135, -9, CV_SEND_FAILED},  // the mapping failed there
        {-9, -2, CV_SEND_FAILED},   // on the way there (2539-852 ...)
        {-9, 1, CV_SEND_FAILED},
    };
    // The result depends on _cmd first. With 135 the return code is translated, and an unknown one
    // such as -9 counts as a failure. With -9 in _cmd the answer is a failure whatever the code
    // says, even for 1, which would otherwise mean delivered.
    for (const auto &c : cases) {
        ReturnData rd;
        rd._cmd = c.cmd;
        rd._rc = c.rc;
        EXPECT_EQ(c.result, cv_remote_send_result(&rd)) << c.cmd << " " << c.rc;
    }
    // No answer at all is treated like a failed one.
    EXPECT_EQ(CV_SEND_FAILED, cv_remote_send_result(nullptr));
}

}  // namespace
