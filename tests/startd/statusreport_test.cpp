// A step's status queued for its job queue daemon or up its tree is sent
// later, on the queue's thread, while the step's starter may already report
// again: the queued report keeps the dispatch usage it was made with, and
// the step's next report (decoded into the step's own usage record) never
// changes, or frees, what the queued one sends.
#include <string>

#include <gtest/gtest.h>

#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "startd/hier/FanIn.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// The step's status with a usage record of one event.
struct StepStatus {
    StepStatus() {
        DispatchUsage *u = new DispatchUsage();
        u->update_event(1, "started", 100);
        status.state(Status::RUNNING);
        status.dispatchUsage(u);
    }
    // The starter's next report, as the status update decodes it into the
    // step's record: the events are replaced.
    void nextReport() {
        DispatchUsage *read = new DispatchUsage();
        read->update_event(1, "started", 100);
        read->update_event(1, "completed", 200);
        read->assign(*status.dispatchUsage());
        delete read;
    }
    Status status;
};

int events_of(const Status &s) { return s.dispatchUsage() != nullptr ? s.dispatchUsage()->eventCount() : -1; }

TEST(StatusReports, AStatusQueuedUpTheTreeKeepsItsOwnUsage) {
    StepStatus step;
    HierarchicalStatusOutboundTransaction::Entry e;
    e.append(string("m1"), step.status);
    step.nextReport();
    ASSERT_EQ(events_of(step.status), 2);
    ASSERT_EQ(e.list.count(), 1);
    const Status &queued = *e.list.at(0).status;
    EXPECT_NE(queued.dispatchUsage(), step.status.dispatchUsage());
    EXPECT_EQ(events_of(queued), 1);
}

TEST(StatusReports, AStatusQueuedForTheJobQueueDaemonSendsTheUsageItWasMadeWith) {
    StepStatus step;
    SendStatusOutboundTransaction *tx =
        new SendStatusOutboundTransaction(string("h.1.0"), 1700000000, &step.status, 0);
    tx->get_ref("test");
    step.nextReport();
    ASSERT_EQ(events_of(step.status), 2);
    // What the transaction writes: the step id, the dispatch time, the
    // status (the acknowledgement it then reads is not there).
    CvMemStream out;
    tx->executeCommand(&out);
    const unsigned flag = tx->routeFlag();
    tx->rel_ref("test");
    CvMemStream in(out.data(), out.size());
    in.decode();
    in.set_route_flag(flag);
    string id;
    int dispatched = 0;
    ASSERT_TRUE(in.route(id) && in.route(dispatched));
    EXPECT_EQ(std::string(id.chars()), "h.1.0");
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    Status *sent = dynamic_cast<Status *>(e);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(events_of(*sent), 1);
    Element::free_decoded(e);
}

}  // namespace
