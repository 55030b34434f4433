// One cluster's decision in the distribution of a scale-across job: a
// cluster up with a known contact is sent the job unless its entry shows
// it was sent already; any other gets its reason line, and an entry with
// NOT_SENT only when it had none.
#include <string>

#include <gtest/gtest.h>

#include "cm/multicluster/Distribute.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"
#include "tests/support/cm_testutil.h"

namespace {

const int UP = CvMCluster::MC_MARKED_UP, KNOWN = CvMCluster::MC_CONTACT_KNOWN;
const ScaleAcross::ArrivalState NOT_SENT = ScaleAcross::NOT_SENT, SENT = ScaleAcross::SENT,
                                RECEIVED = ScaleAcross::RECEIVED, TIMEOUT = ScaleAcross::TIMEOUT,
                                NONE = ScaleAcross::NOT_FOUND;

TEST(InsertSendingList, EachStateAndClusterFlagsDecide) {
    const struct {
        int flags;
        ScaleAcross::ArrivalState before;
        bool sent;
        ScaleAcross::ArrivalState after;
        const char *reason;
    } cases[] = {
        {UP | KNOWN, NONE, true, SENT, ""},
        {UP | KNOWN, NOT_SENT, true, SENT, ""},
        {UP | KNOWN, SENT, false, SENT, ""},
        {UP | KNOWN, RECEIVED, false, RECEIVED, ""},
        {UP | KNOWN, TIMEOUT, false, TIMEOUT, ""},
        {UP, NONE, false, NOT_SENT, "Cluster L: CM contact is unknown.\n"},
        {0, NONE, false, NOT_SENT, "Cluster L: cluster is down\n"},
        {KNOWN, RECEIVED, false, RECEIVED, "Cluster L: cluster is down\n"},
        {0, TIMEOUT, false, TIMEOUT, "Cluster L: cluster is down\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << ", " << ScaleAcross::stateName(c.before));
        cmStep *step = new cmStep();
        step->set_id("m.1.0");
        step->get_ref("test");
        step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        ScaleAcrossClusterStates &states = step->getScaleAcross()->_arrival_states;
        CvMCluster *l = new CvMCluster(string("L"));
        l->setFlag(c.flags);
        if (c.before != NONE) states.state(l, c.before);
        Vector<string> list(0, 5);
        insert_sending_list(step, l, list);
        EXPECT_EQ(list.size(), c.sent ? 1 : 0);
        EXPECT_EQ(states.lookup(l), c.after);
        EXPECT_STREQ(step->_distribution_reasons.chars(), c.reason);
        l->rel_ref("test");
        step->rel_ref("test");
    }
}

}  // namespace
