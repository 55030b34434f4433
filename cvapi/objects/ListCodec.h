// Helpers for field-table code fields that carry a list of objects as
// repeated entries: one pair of the field's code and one object element per
// member (WIRE_FORM.md, "Repeated fields").
#ifndef CVAPI_OBJECTS_LISTCODEC_H
#define CVAPI_OBJECTS_LISTCODEC_H

#include "common/UiList.h"
#include "cvapi/objects/Context.h"
#include "cvapi/streams/CvStream.h"

// Writes each member the routing filter lets through as `spec` and the
// object. 1, or 0 at the first failed write.
template <class T>
int cv_encode_list(CvStream &s, int spec, UiList<T> &list) {
    UiLink<T> *c = nullptr;
    for (T *e = list.next(c); e != nullptr; e = list.next(c)) {
        if (!Context::route_enabled(s, e)) continue;
        if (!Context::route_spec(s, spec) || !e->route(s)) return 0;
    }
    return 1;
}

// Reads one object element that must be a T (made through the context
// factory, so a daemon's subclass comes out). The new object is the
// caller's; null on failure, with nothing left allocated.
template <class T>
T *cv_decode_item(CvStream &s) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    T *t = dynamic_cast<T *>(e);
    if (t == nullptr) {
        delete e;
        s.set_good(false);
    }
    return t;
}

#endif
