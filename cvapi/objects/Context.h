// Context: the base of the serializable, reference-counted objects of the
// system (jobs, steps, machines, their parts, parameter records, lists).
//
// Fields. A class lists its members in a field table (FieldTable.h); the
// generic operations below walk it:
//   encode(stream)       writes each field of the chain as its code and
//                        one element (WIRE_FORM.md), base fields first
//   decode(code, stream) reads the element that follows a code: a field of
//                        the table straight into its member; any other
//                        code is read as an element and handed to the
//                        virtual insert() (values) or skipped (objects)
//   fetch(code), fetch(name)
//                        a new value element of the field (the caller
//                        frees it with deallocate()); an object field gives
//                        the object itself; null when there is no such field
//   insert(code, value)  stores a value element into its field, then frees
//                        the value; answers 1 when stored
// Subclasses override these to add behaviour and call the base for the
// rest; an override of encode() that adds fields calls the base first and
// writes its own after (route_spec, then the element).
//
// route(stream) frames the object: encoding writes the element type (17),
// the sub-type, encode() and the end marker; decoding checks the type and
// sub-type and reads codes until the end marker (decode_body). Decoding is
// peer input: any bad type code, oversized count, string, nesting or a cut
// record makes it answer 0 without asserting; the object keeps what was
// read up to the failure, and the caller decides (a decoder that created
// the object deletes it).
//
// Reference counting: get_ref/rel_ref(tag) change the count under the
// reference-count lock and answer the new count; rel_ref to 0 deletes the
// object, below 0 aborts the process. A new object has count 0 and belongs
// to its creator until someone takes a reference.
//
// Locks: the object lock (contextLock, contextReadLock, contextUnLock) is
// the subclass's business: Context's versions do nothing. The reference
// count has its own lock, separate from the object lock.
#ifndef CVAPI_OBJECTS_CONTEXT_H
#define CVAPI_OBJECTS_CONTEXT_H

#include <atomic>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/objects/FieldTable.h"
#include "cvapi/threads/Semaphore.h"

class CvStream;
class NameRef;

class Context : public Element {
  public:
    Context();
    ~Context() override;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    int type() const override { return CV_CONTEXT; }
    int sub_type() const override { return CV_CONTEXT; }
    const char *type_name() const override { return "Context"; }
    // Objects are not owned by fetch results: nothing.
    void deallocate() override {}

    virtual void do_init() {}
    virtual void clear() {}
    // The object lock, taken around routing by the list templates. The
    // stream may be null.
    virtual void contextLock(CvStream *s = nullptr) {}
    virtual void contextReadLock(CvStream *s = nullptr) {}
    virtual void contextUnLock(CvStream *s = nullptr) {}
    // Called when a decode has read the whole object: 0 rejects it (the
    // decode fails).
    virtual int verify_content() { return 1; }
    virtual int routeFastPath(CvStream &s) { return 1; }
    virtual int fetch_reference(NameRef *ref) { return 0; }
    virtual int display_ref() { return _refcount.load(std::memory_order_acquire); }

    virtual Element *fetch(CV_Specification spec);
    virtual Element *fetch(const char *name);
    // Context::do_insert(spec, value), then value->deallocate(); answers
    // do_insert's result.
    virtual int insert(CV_Specification spec, Element *value);
    // Stores a value element in its field (the value stays the caller's).
    virtual int do_insert(CV_Specification spec, Element *value);
    virtual int encode(CvStream &s);
    virtual int decode(CV_Specification spec, CvStream &s);
    int route(CvStream &s) override;
    // The decoding half of route after the type and sub-type were read:
    // codes and their elements up to the end marker, then verify_content().
    int decode_body(CvStream &s);
    // Encoding: the code, then the element that fetch(spec) gives (freed
    // after). Decoding: reads a code and its element. 1 or 0.
    int route_variable(CvStream &s, CV_Specification spec);
    // Writes a field code (traced "SDO encode var: %s(%d)\n" while
    // Element::trace_sdo is set and D_XDR is on).
    static int route_spec(CvStream &s, int spec);
    // Skips an object's body (after its type and sub-type) without making
    // anything.
    static int skip_body(CvStream &s);

    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);

    // Key of the object for the list templates: a new element (the
    // caller's) or null; matches() compares a key with the object's own.
    virtual Element *key() { return nullptr; }
    virtual int matches(Element *key) { return 0; }
    // 0 keeps the object off the streams of the list templates.
    virtual int enableRoute() { return 1; }

    // A new object of a type code through the context factory, or null.
    static Context *allocate_context(int type);

    // The root of every field table (no fields).
    static const CvFieldTable &field_table();
    virtual const CvFieldTable *fields() const;

    // Routing hooks installed by the transaction layer (null: everything
    // travels). While encoding, an object field is written only when
    // element_filter answers nonzero for the object, and any field only
    // when field_filter answers nonzero for its code.
    typedef int (*ElementFilter)(CvStream &s, Element *e);
    typedef int (*FieldFilter)(CvStream &s, Context &owner, int spec);
    static ElementFilter element_filter;
    static FieldFilter field_filter;
    static int route_enabled(CvStream &s, Element *e) {
        return element_filter == nullptr || element_filter(s, e);
    }

    // The field machinery, for subclasses that override the generic
    // operations for some codes and keep the table's behaviour for others.
    int encode_field(CvStream &s, const CvField &f);
    int decode_field(CvStream &s, const CvField &f);
    Element *fetch_field(const CvField &f);
    int store_field(const CvField &f, Element *value);
    // Copies the value fields of the table chain from another object of the
    // same class (objects, pointers and code fields are left alone).
    void copy_fields(Context &from);

  protected:
    // Adds delta to the reference count (atomically: the threads that share
    // an object never wait on one another for it); the new count.
    int change_ref(int delta);
    // Reads the element after a code that no field of the table answers.
    int decode_unknown(CV_Specification spec, CvStream &s);

    // The count alone: a subclass that takes an object lock keeps its own
    // (most objects, the many small parts of a job and its steps among them,
    // are never locked).
    std::atomic<int> _refcount;
};

#endif
