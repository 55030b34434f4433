// The machine query (150) run in process, for the tests of the Vel Quon
// model: the request written as cvstatus writes it, the transaction served
// on a memory stream, the answer decoded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/vq/QueryVelQuon.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvMemStream.h"

namespace vqtest {

// A querier that is gone: no record of the answer can be ended.
struct GoneStream : CvMemStream {
    GoneStream(const char *d, size_t n) : CvMemStream(d, n) {}
    int endofrecord(bool) override { return 0; }
};

// The answer's int (-9 when none could be read) and, after a 1, the
// machine record that follows it (the caller deletes it; null otherwise).
// Partition names go in the request's partition list (flag 0x8000), other
// names in its base partition list. With `gone` the querier has left
// before the answer: nothing is read back (-9).
inline int askVelQuon(int flags, const std::vector<const char *> &names, VqMachine **answer,
                      bool gone = false) {
    *answer = nullptr;
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    rec.query_flags = flags;
    for (const char *n : names) (flags == 0x8000 ? rec.vq_list : rec.bp_list).insert(string(n));
    CvMemStream out;
    out.encode();
    EXPECT_TRUE(rec.route(out));
    std::string body(out.data(), out.size());
    GoneStream gone_st(body.data(), body.size());
    CvMemStream here_st(body.data(), body.size());
    CvMemStream &st = gone ? gone_st : here_st;
    QueryVelQuon *tx = new QueryVelQuon(&st, nullptr);
    CvIdentity id;
    id.set(CvIdentity::MUNGE, 0, 0, 0);
    tx->setIdentity(id);
    tx->get_ref(nullptr);
    tx->do_command();
    tx->rel_ref(nullptr);
    if (gone) return -9;
    std::string reply(st.data() + body.size(), st.size() - body.size());
    CvMemStream in(reply.data(), reply.size());
    in.decode();
    int result = -9;
    EXPECT_TRUE(in.route(result));  // the memory stream holds both records as one
    if (result == 1) {
        Element *e = nullptr;
        EXPECT_TRUE(Element::route_decode(in, e));
        *answer = dynamic_cast<VqMachine *>(e);
        EXPECT_NE(*answer, nullptr);
        if (*answer == nullptr) delete e;
    }
    return result;
}

}  // namespace vqtest
