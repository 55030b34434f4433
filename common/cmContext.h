// cmContext: the base of negotiator objects that take part in the object
// model (reference counting, the context locks, element behaviour) but never
// travel on a stream, such as the reject-queue entries (a step paired with
// the machine that refused it).
//
// It adds no fields and makes four operations inert:
//   encode(stream)           0, writes nothing
//   fetch(code), fetch(name) null for every code and name
//   insert(code, value)      0; the value is left untouched (still the
//                            caller's)
// Routing one for encoding therefore answers 0 and writes nothing at all:
// route() refuses before the object's frame is written, so no half object
// reaches the stream. Everything else (decode, route for decoding,
// routeFastPath, get_ref/rel_ref, the context locks) is Context's.
#ifndef COMMON_CMCONTEXT_H
#define COMMON_CMCONTEXT_H

#include "cvapi/objects/Context.h"
#include "cvapi/streams/CvStream.h"

class cmContext : public Context {
  public:
    cmContext() {}
    ~cmContext() override {}

    int route(CvStream &s) override {
        if (s.isEncoding()) return 0;
        return Context::route(s);
    }
    int encode(CvStream &) override { return 0; }
    Element *fetch(CV_Specification) override { return nullptr; }
    Element *fetch(const char *) override { return nullptr; }
    int insert(CV_Specification, Element *) override { return 0; }
};

#endif
