// A daemon's step as a command decodes it from a job query's answer: the
// step encoded under the answer's route flag and read back as the
// command's step class.
#pragma once

#include <gtest/gtest.h>

#include "cvapi/api/CvQuery.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace testutil {

inline CvQueryStep *as_answered(Element *step, unsigned route_flag) {
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(route_flag);
    Element *e = step;
    EXPECT_TRUE(Element::route_encode(ms, e));
    ms.decode();
    CvQueryStep *q = new CvQueryStep();
    Element *d = q;
    EXPECT_TRUE(Element::route_decode(ms, d));
    return q;
}

}  // namespace testutil
