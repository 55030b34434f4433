// Field tables: how a class of the object model says which of its members
// travel, under which specification code, and under which name expressions
// see them. `Context`'s generic encode, decode, fetch and insert walk the
// table, so adding a field to a class is one member declaration plus one
// line in the class's table:
//
//   // cmStep.h
//   class cmStep : public JobStep {
//       ...
//   public:
//       CV_FIELDS(cmStep);               // declares the table
//       ...
//       int _wait_count;                 // the new member
//   };
//
//   // cmStep.cpp
//   CV_FIELD_TABLE(cmStep, JobStep,      // class, base class
//       CV_FIELD(cmStep, _wait_count, CV_STEP_WAIT_COUNT, "WaitCount"))
//
// A table extends its base's: the object encodes the base's fields first,
// then its own, each in table order; decode, fetch and insert find a code
// or a name in the whole chain. A class with no fields of its own writes
// neither CV_FIELDS nor a table.
//
// Member types and how they travel (see WIRE_FORM.md):
//   int, bool               integer element (29)
//   int64_t, long long      64-bit integer element (38)
//   double                  float element (27)
//   string                  string element (37)
//   Vector<string>          string array element (55)
//   Vector<int>             integer array element (56)
//   a Context subclass      the embedded object, decoded in place
//   a slot of a Context     the embedded object (a class with the member
//     (cv_object_slot)      type cv_object_slot: a LimitSlot): read through
//                           view(), which may be a shared default, decoded
//                           through get(), then settle()
//   a member of a part      as its own type; read through the owner's
//     made on first use     reader of the part (a shared default part when
//                           the object has none), written through its maker,
//                           and only when the value differs from the one
//                           read, so that a part holding only defaults is
//                           never made (CV_PART_FIELD)
//   pointer to a Context    the object it points to (nothing when null); on
//     subclass              decode a missing or foreign object is replaced by
//                           a new one from the context factory; the class
//                           owns it (deleted with `delete` when replaced, and
//                           by the class's own destructor)
//
// Variants:
//   CV_FIELD_IF(C, m, code, name, when)      sent only when when(obj, stream)
//                                            answers nonzero (choose fields
//                                            by the stream's route flag)
//   CV_FIELD_X(C, m, code, name, flags, when) with flags:
//     CV_FIELD_VIA_INSERT  decode reads the value as an element and hands it
//                          to the virtual insert(), so subclasses that
//                          override insert() see it; other fields decode
//                          straight into the member
//     CV_FIELD_NO_ENCODE   known to decode, fetch and insert, never sent
//   CV_PART_FIELD_IF(C, reader, maker, Part, m, code, name, when)
//                        the member m of C's part Part: `const Part
//                        &C::reader() const` and `Part &C::maker()`; value
//                        kinds only (numbers, strings, string arrays)
//   CV_FIELD_CODE(C, code, name, encoder, decoder)
//     a field that needs code (lists, nested structures): encoder is
//     `int C::encoder(CvStream&, const CvField&)` and writes zero or more
//     pairs of the code and one element (Context::route_spec writes the
//     code); decoder is `int C::decoder(CvStream&, const CvField&)` and is
//     called once per occurrence of the code, after it, to read exactly one
//     element. Both answer 1 or 0.
#ifndef CVAPI_OBJECTS_FIELDTABLE_H
#define CVAPI_OBJECTS_FIELDTABLE_H

#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/Vector.h"
#include "cvapi/base/RareString.h"
#include "cvapi/base/cvstring.h"

class Context;
class CvStream;

enum CvFieldKind {
    CV_FIELD_INT = 1,
    CV_FIELD_BOOL,
    CV_FIELD_INT64,
    CV_FIELD_DOUBLE,
    CV_FIELD_STRING,
    CV_FIELD_STRING_VECTOR,
    CV_FIELD_INT_VECTOR,
    CV_FIELD_OBJECT,       // embedded Context member
    CV_FIELD_OBJECT_PTR,   // owned pointer to a Context
    CV_FIELD_CODE,         // encoder and decoder of the class
    CV_FIELD_LONG_LONG,    // a long long member, as CV_FIELD_INT64
    CV_FIELD_RARE_STRING,  // a RareString member, as CV_FIELD_STRING
    CV_FIELD_OBJECT_SLOT,  // a slot of a Context member, as CV_FIELD_OBJECT
};

enum CvFieldFlags {
    CV_FIELD_VIA_INSERT = 0x1,
    CV_FIELD_NO_ENCODE = 0x2,
};

struct CvField {
    int spec;          // CV_Specification
    const char *name;  // name for fetch(const char*); may be null
    int kind;          // CvFieldKind
    unsigned flags;    // CvFieldFlags
    // Address of the member (value kinds). For a member of a part made on
    // first use, the member to read (in the shared default part when the
    // object has none) and, in write_addr, the member to change (the part
    // made); write_addr is null for every other member.
    void *(*addr)(Context *);
    void *(*write_addr)(Context *);
    // The member object (OBJECT: its address; OBJECT_PTR: the pointer).
    Context *(*object)(Context *);
    // OBJECT_SLOT: the object to change (made when the slot has none), and
    // what follows its decoding (the slot drops an object that holds only
    // the default).
    Context *(*writable)(Context *);
    void (*settle)(Context *);
    // OBJECT_PTR: stores `value` (deleting the old object); 0 when value is
    // not of the member's class (nothing changed).
    int (*set_object)(Context *, Context *value);
    // CODE.
    int (*encoder)(Context *, CvStream &, const CvField &);
    int (*decoder)(Context *, CvStream &, const CvField &);
    // Null, or 0 to leave the field out of this stream.
    int (*when)(Context *, CvStream &);
};

// One class's table, chained to its base's. Built once (on first use) and
// immutable after; any number of threads may read it.
class CvFieldTable {
  public:
    CvFieldTable(const char *class_name, const CvFieldTable *base, const CvField *fields, int count);
    CvFieldTable(const CvFieldTable &) = delete;
    CvFieldTable &operator=(const CvFieldTable &) = delete;

    // The field of a code or a name (letter case ignored) in the whole
    // chain; null when none.
    const CvField *find(int spec) const;
    const CvField *find(const char *name) const;
    // All fields of the chain in encoding order (base first).
    const std::vector<const CvField *> &order() const { return _order; }
    const char *class_name() const { return _class_name; }
    // "virtual int <class>::encode(CvStream&)", for traces.
    const char *encode_name() const { return _encode_name.chars(); }

  private:
    const char *_class_name;
    string _encode_name;
    std::vector<const CvField *> _order;
    std::vector<const CvField *> _by_spec;
    std::vector<int> _specs;  // the codes of _by_spec, searched without touching the fields
    // Codes in one short range (a class's own block) are found by index:
    // position in _by_spec plus one of each code from _low, 0 for none.
    int _low;
    std::vector<unsigned short> _slot;
    std::vector<const CvField *> _by_name;
};

// ---- building entries -----------------------------------------------------

template <class M, class Enable = void>
struct cv_field_kind {
    static const int value = 0;
};
template <>
struct cv_field_kind<int> {
    static const int value = CV_FIELD_INT;
};
template <>
struct cv_field_kind<bool> {
    static const int value = CV_FIELD_BOOL;
};
template <>
struct cv_field_kind<int64_t> {
    static const int value = CV_FIELD_INT64;
};
template <>
struct cv_field_kind<long long> {
    static const int value = CV_FIELD_LONG_LONG;
};
template <>
struct cv_field_kind<double> {
    static const int value = CV_FIELD_DOUBLE;
};
template <>
struct cv_field_kind<string> {
    static const int value = CV_FIELD_STRING;
};
template <>
struct cv_field_kind<RareString> {
    static const int value = CV_FIELD_RARE_STRING;
};
template <>
struct cv_field_kind<Vector<string>> {
    static const int value = CV_FIELD_STRING_VECTOR;
};
template <>
struct cv_field_kind<Vector<int>> {
    static const int value = CV_FIELD_INT_VECTOR;
};
template <class M>
struct cv_field_kind<M, typename std::enable_if<std::is_base_of<Context, M>::value>::type> {
    static const int value = CV_FIELD_OBJECT;
};
template <class M>
struct cv_field_kind<M, std::void_t<typename M::cv_object_slot>> {
    static const int value = CV_FIELD_OBJECT_SLOT;
};
template <class M>
struct cv_field_kind<M *, typename std::enable_if<std::is_base_of<Context, M>::value>::type> {
    static const int value = CV_FIELD_OBJECT_PTR;
};

// The class and the type of a member from its member pointer (the class is
// the one that declares the member, which may be a base of the table's).
template <class T>
struct cv_member_traits;
template <class C, class M>
struct cv_member_traits<M C::*> {
    typedef C owner;
    typedef M type;
};

template <auto P>
struct CvMemberAccess {
    typedef typename cv_member_traits<decltype(P)>::owner C;
    typedef typename cv_member_traits<decltype(P)>::type M;

    static void *addr(Context *o) { return &(static_cast<C *>(o)->*P); }
    static Context *object(Context *o) {
        if constexpr (std::is_pointer<M>::value)
            return static_cast<C *>(o)->*P;
        else if constexpr (cv_field_kind<M>::value == CV_FIELD_OBJECT_SLOT)
            return const_cast<typename M::cv_object_slot *>(&(static_cast<C *>(o)->*P).view());
        else
            return &(static_cast<C *>(o)->*P);
    }
    static Context *writable(Context *o) {
        if constexpr (cv_field_kind<M>::value == CV_FIELD_OBJECT_SLOT)
            return &(static_cast<C *>(o)->*P).get();
        else
            return nullptr;
    }
    static void settle(Context *o) {
        if constexpr (cv_field_kind<M>::value == CV_FIELD_OBJECT_SLOT) (static_cast<C *>(o)->*P).settle();
    }
    static int set_object(Context *o, Context *value) {
        if constexpr (std::is_pointer<M>::value) {
            typedef typename std::remove_pointer<M>::type T;
            T *typed = dynamic_cast<T *>(value);
            if (typed == nullptr) return 0;
            M &slot = static_cast<C *>(o)->*P;
            if (slot != typed) delete slot;
            slot = typed;
            return 1;
        } else {
            return 0;
        }
    }
};

template <auto P>
CvField cv_field(int spec, const char *name, unsigned flags = 0,
                 int (*when)(Context *, CvStream &) = nullptr) {
    typedef typename cv_member_traits<decltype(P)>::owner C;
    typedef typename cv_member_traits<decltype(P)>::type M;
    static_assert(std::is_base_of<Context, C>::value, "field tables belong to Context subclasses");
    constexpr int kind = cv_field_kind<M>::value;
    static_assert(kind != 0, "no field kind for this member type (see FieldTable.h)");
    CvField f{};
    f.spec = spec;
    f.name = name;
    f.kind = kind;
    f.flags = flags;
    f.addr = &CvMemberAccess<P>::addr;
    f.when = when;
    if constexpr (kind == CV_FIELD_OBJECT || kind == CV_FIELD_OBJECT_PTR || kind == CV_FIELD_OBJECT_SLOT)
        f.object = &CvMemberAccess<P>::object;
    if constexpr (kind == CV_FIELD_OBJECT_SLOT) {
        f.writable = &CvMemberAccess<P>::writable;
        f.settle = &CvMemberAccess<P>::settle;
    }
    if constexpr (kind == CV_FIELD_OBJECT_PTR) f.set_object = &CvMemberAccess<P>::set_object;
    return f;
}

template <auto Read, auto Make, auto P>
struct CvPartMemberAccess {
    typedef typename cv_member_traits<decltype(Read)>::owner C;
    typedef typename cv_member_traits<decltype(P)>::type M;

    static void *addr(Context *o) { return const_cast<M *>(&((static_cast<C *>(o)->*Read)().*P)); }
    static void *write_addr(Context *o) { return &((static_cast<C *>(o)->*Make)().*P); }
};

template <auto Read, auto Make, auto P>
CvField cv_part_field(int spec, const char *name, int (*when)(Context *, CvStream &) = nullptr) {
    typedef typename cv_member_traits<decltype(Read)>::owner C;
    typedef typename cv_member_traits<decltype(P)>::type M;
    static_assert(std::is_base_of<Context, C>::value, "field tables belong to Context subclasses");
    constexpr int kind = cv_field_kind<M>::value;
    static_assert(kind == CV_FIELD_INT || kind == CV_FIELD_BOOL || kind == CV_FIELD_INT64 ||
                      kind == CV_FIELD_LONG_LONG || kind == CV_FIELD_DOUBLE || kind == CV_FIELD_STRING ||
                      kind == CV_FIELD_RARE_STRING || kind == CV_FIELD_STRING_VECTOR,
                  "a part's members are of the value kinds (see FieldTable.h)");
    CvField f{};
    f.spec = spec;
    f.name = name;
    f.kind = kind;
    f.addr = &CvPartMemberAccess<Read, Make, P>::addr;
    f.write_addr = &CvPartMemberAccess<Read, Make, P>::write_addr;
    f.when = when;
    return f;
}

template <auto E, auto D>
struct CvCodeAccess {
    typedef typename cv_member_traits<decltype(E)>::owner C;
    typedef typename cv_member_traits<decltype(D)>::owner CD;
    static int encode(Context *o, CvStream &s, const CvField &f) { return (static_cast<C *>(o)->*E)(s, f); }
    static int decode(Context *o, CvStream &s, const CvField &f) { return (static_cast<CD *>(o)->*D)(s, f); }
};

template <auto E, auto D>
CvField cv_code_field(int spec, const char *name, unsigned flags = 0,
                      int (*when)(Context *, CvStream &) = nullptr) {
    CvField f{};
    f.spec = spec;
    f.name = name;
    f.kind = CV_FIELD_CODE;
    f.flags = flags;
    f.encoder = &CvCodeAccess<E, D>::encode;
    f.decoder = &CvCodeAccess<E, D>::decode;
    f.when = when;
    return f;
}

#define CV_FIELD(Class, member, spec, name) cv_field<&Class::member>(spec, name)
#define CV_FIELD_IF(Class, member, spec, name, when) cv_field<&Class::member>(spec, name, 0, when)
#define CV_FIELD_X(Class, member, spec, name, flags, when) cv_field<&Class::member>(spec, name, flags, when)
#define CV_PART_FIELD_IF(Class, reader, maker, Part, member, spec, name, when) \
    cv_part_field<&Class::reader, &Class::maker, &Class::Part::member>(spec, name, when)
#define CV_PART_FIELD(Class, reader, maker, Part, member, spec, name) \
    CV_PART_FIELD_IF(Class, reader, maker, Part, member, spec, name, nullptr)
#define CV_FIELD_CODE(Class, spec, name, encoder, decoder) \
    cv_code_field<&Class::encoder, &Class::decoder>(spec, name)
#define CV_FIELD_CODE_IF(Class, spec, name, encoder, decoder, when) \
    cv_code_field<&Class::encoder, &Class::decoder>(spec, name, 0, when)

// In a public section of the class body: declares the class's table.
#define CV_FIELDS(Class)                      \
    static const CvFieldTable &field_table(); \
    const CvFieldTable *fields() const override

// In the class's source file: defines the table (at least one entry).
#define CV_FIELD_TABLE(Class, Base, ...)                                                         \
    const CvFieldTable &Class::field_table() {                                                   \
        static const CvField entries[] = {__VA_ARGS__};                                          \
        static const CvFieldTable table(#Class, &Base::field_table(), entries,                   \
                                        static_cast<int>(sizeof(entries) / sizeof(entries[0]))); \
        return table;                                                                            \
    }                                                                                            \
    const CvFieldTable *Class::fields() const { return &Class::field_table(); }

#endif
