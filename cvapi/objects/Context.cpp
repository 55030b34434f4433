// Context: the generic, table-driven operations of the object model and the
// object level of the wire form (WIRE_FORM.md).
#include "cvapi/objects/Context.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/streams/CvStream.h"

// Walks a class's table of field descriptions to encode, decode, fetch, store and copy an object's
// members. route() frames an object: encode() sends the fields in table order through
// encode_field(), while decode_body() reads codes and passes each to decode(), which goes on to
// decode_field() when the table has the code and to decode_unknown() when it has not. Members of a
// part made on first use are written through the "to_change" helpers, so that an unchanged value
// creates nothing. Two static filters can hold fields and objects back while encoding, and a
// per-thread depth count bounds nested decoding.
Context::ElementFilter Context::element_filter = nullptr;
Context::FieldFilter Context::field_filter = nullptr;

namespace {

// Nested objects are decoded by recursion on one thread's stack, so each thread counts its own
// depth. decode_body() and skip_body() share the count: skipping inside a decode goes on from the
// depth already reached.
thread_local int t_object_depth = 0;

// The guard only reports the limit; its user must test ok and stop. The destructor takes one off
// even when ok is false, because the constructor has counted by then, so the count balances on
// every return path.
struct ObjectDepth {
    bool ok;
    ObjectDepth() : ok(++t_object_depth <= Element::MAX_NESTING) {}
    ~ObjectDepth() { --t_object_depth; }
};

// For content that was read but cannot be accepted: it records the failure on the stream as well
// as in the answer. A failed s.route() needs only the plain 0.
int bad_input(CvStream &s) {
    s.set_good(false);
    return 0;
}

// The element type each value kind travels as.
int wire_type(int kind) {
    // Several kinds share a wire type: a bool travels as an integer, both 64-bit kinds as
    // CV_INT64, both string kinds as CV_STRING. Object and code kinds give 0, which does no harm
    // in decode_field() because it has returned for them before it compares types.
    switch (kind) {
        case CV_FIELD_INT:
        case CV_FIELD_BOOL:
            return CV_INTEGER;
        case CV_FIELD_INT64:
        case CV_FIELD_LONG_LONG:
            return CV_INT64;
        case CV_FIELD_DOUBLE:
            return CV_FLOAT;
        case CV_FIELD_STRING:
        case CV_FIELD_RARE_STRING:
            return CV_STRING;
        case CV_FIELD_STRING_VECTOR:
            return CV_STRING_ARRAY;
        case CV_FIELD_INT_VECTOR:
            return CV_INT_ARRAY;
        default:
            return 0;
    }
}

bool by_spec(const CvField *a, const CvField *b) { return a->spec < b->spec; }
// Must order names exactly as find(name) compares them, ignoring case, or the binary search there
// would miss entries.
bool by_name(const CvField *a, const CvField *b) { return stricmp(a->name, b->name) < 0; }

const char *program_name() { return program_invocation_short_name; }

// 64-bit members of either declared type.
int64_t get_int64(const CvField &f, void *addr) {
    // long long and int64_t can be distinct types of the same width, so the member is accessed
    // through a pointer of its declared type, in set_int64() as well.
    if (f.kind == CV_FIELD_LONG_LONG) return static_cast<int64_t>(*static_cast<long long *>(addr));
    return *static_cast<int64_t *>(addr);
}

void set_int64(const CvField &f, void *addr, int64_t v) {
    if (f.kind == CV_FIELD_LONG_LONG)
        *static_cast<long long *>(addr) = v;
    else
        *static_cast<int64_t *>(addr) = v;
}

bool same_strings(const Vector<string> &a, const Vector<string> &b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Where a new value of a member goes: the member itself; for a member of a
// part made on first use (write_addr), null when the value is the one the
// member holds now (a part is made only for a value that differs from the
// shared default's).
template <class T, class V, class Same>
T *member_to_change(Context *o, const CvField &f, const V &value, Same same) {
    T *now = static_cast<T *>(f.addr(o));
    if (f.write_addr == nullptr) return now;
    // The comparison must come before write_addr, since that call makes the part. Storing 0 over a
    // default of 0 gives null and no part; storing 7 gets a place to write. Null therefore means
    // "nothing to do", not failure, and the callers still report success.
    if (same(*now, value)) return nullptr;
    return static_cast<T *>(f.write_addr(o));
}
template <class T>
T *member_to_change(Context *o, const CvField &f, const T &value) {
    return member_to_change<T>(o, f, value, [](const T &a, const T &b) { return a == b; });
}
// Gives an untyped pointer because the member may be declared as either 64-bit type; write through
// it with set_int64().
void *int64_to_change(Context *o, const CvField &f, int64_t value) {
    void *now = f.addr(o);
    if (f.write_addr == nullptr) return now;
    return get_int64(f, now) == value ? nullptr : f.write_addr(o);
}
string *string_to_change(Context *o, const CvField &f, const string &value) {
    return member_to_change<string>(o, f, value);
}
RareString *rare_string_to_change(Context *o, const CvField &f, const string &value) {
    return member_to_change<RareString>(o, f, value,
                                        [](const RareString &a, const string &b) { return a.get() == b; });
}
Vector<string> *strings_to_change(Context *o, const CvField &f, const Vector<string> &value) {
    return member_to_change<Vector<string>>(o, f, value, same_strings);
}

// Copies a member of a part made on first use from `src` (the other
// object's member to read).
void copy_part_member(Context *to, const CvField &f, void *src) {
    // A source that still reads the shared default matters too: if it holds 0 and the target's own
    // part holds 5, the target is written with 0. If both read the same value, the target gets no
    // part.
    switch (f.kind) {
        case CV_FIELD_INT:
            if (int *m = member_to_change<int>(to, f, *static_cast<int *>(src)))
                *m = *static_cast<int *>(src);
            break;
        case CV_FIELD_BOOL:
            if (bool *m = member_to_change<bool>(to, f, *static_cast<bool *>(src)))
                *m = *static_cast<bool *>(src);
            break;
        case CV_FIELD_INT64:
        case CV_FIELD_LONG_LONG: {
            const int64_t v = get_int64(f, src);
            if (void *m = int64_to_change(to, f, v)) set_int64(f, m, v);
            break;
        }
        case CV_FIELD_DOUBLE:
            if (double *m = member_to_change<double>(to, f, *static_cast<double *>(src)))
                *m = *static_cast<double *>(src);
            break;
        case CV_FIELD_STRING:
            if (string *m = string_to_change(to, f, *static_cast<string *>(src)))
                *m = *static_cast<string *>(src);
            break;
        case CV_FIELD_RARE_STRING: {
            const string &v = static_cast<RareString *>(src)->get();
            if (RareString *m = rare_string_to_change(to, f, v)) *m = v;
            break;
        }
        case CV_FIELD_STRING_VECTOR: {
            const Vector<string> &v = *static_cast<Vector<string> *>(src);
            if (Vector<string> *m = strings_to_change(to, f, v)) *m = v;
            break;
        }
        default:
            break;
    }
}

// Writes an array field as its element: type, count, members.
template <class T>
int encode_vector(CvStream &s, Vector<T> &v, int type) {
    // Stream routing takes its argument by reference, so the type and count are put in locals
    // first. An empty array still sends its type and a count of 0.
    int t = type;
    int n = v.size();
    if (!s.route(t) || !s.route(n)) return 0;
    for (int i = 0; i < n; ++i)
        if (!s.route(v[i])) return 0;
    return 1;
}

}  // namespace

// ---- field tables ---------------------------------------------------------

CvFieldTable::CvFieldTable(const char *class_name, const CvFieldTable *base, const CvField *fields, int count)
    : _class_name(class_name), _low(0) {
    _encode_name = "virtual int ";
    _encode_name += class_name;
    _encode_name += "::encode(CvStream&)";
    // The base's order already includes its own ancestors, so one copy brings in the whole chain,
    // base fields first. Only pointers to the entries are kept: the array passed in must outlive
    // this table and every table derived from it.
    if (base != nullptr) _order = base->_order;
    for (int i = 0; i < count; ++i) _order.push_back(&fields[i]);
    _by_spec = _order;
    std::sort(_by_spec.begin(), _by_spec.end(), by_spec);
    // Sorting puts equal codes next to each other, so comparing neighbours is enough. The base's
    // fields are in the list as well, so a code that clashes with an inherited one is also caught.
    for (size_t i = 1; i < _by_spec.size(); ++i)
        if (_by_spec[i - 1]->spec == _by_spec[i]->spec)
            cvexcept("Field table of %s: specification %d appears twice\n", class_name, _by_spec[i]->spec);
    _specs.reserve(_by_spec.size());
    for (const CvField *f : _by_spec) _specs.push_back(f->spec);
    _low = _specs.empty() ? 0 : _specs.front();
    const int kMaxSpan = 4096;
    // When the codes lie close together, a direct index replaces the search. Codes 100, 103 and
    // 105 give _low 100 and slots 1,0,0,2,0,3: each holds the position in _by_spec plus one, so
    // that 0 can mean "no such field". A wider spread leaves _slot empty, which tells find() to
    // search instead.
    if (!_specs.empty() && _specs.back() - _low < kMaxSpan) {
        _slot.assign(static_cast<size_t>(_specs.back() - _low + 1), 0);
        for (size_t i = 0; i < _specs.size(); ++i)
            _slot[static_cast<size_t>(_specs[i] - _low)] = static_cast<unsigned short>(i + 1);
    }
    // A field without a name stays out of this index and can be found by its code only.
    for (const CvField *f : _order)
        if (f->name != nullptr && f->name[0] != '\0') _by_name.push_back(f);
    std::sort(_by_name.begin(), _by_name.end(), by_name);
}

const CvField *CvFieldTable::find(int spec) const {
    if (!_slot.empty()) {
        // Unsigned subtraction lets one test reject codes on both sides of the range: with _low
        // 100, code 99 wraps to 4294967295, which is past the end of the slots.
        const unsigned at = static_cast<unsigned>(spec) - static_cast<unsigned>(_low);
        if (at >= _slot.size() || _slot[at] == 0) return nullptr;
        return _by_spec[_slot[at] - 1u];
    }
    // _specs and _by_spec run in parallel, so a position found in one is valid in the other.
    // lower_bound gives the first code not below spec, which still has to be checked for equality.
    auto it = std::lower_bound(_specs.begin(), _specs.end(), spec);
    if (it == _specs.end() || *it != spec) return nullptr;
    return _by_spec[static_cast<size_t>(it - _specs.begin())];
}

const CvField *CvFieldTable::find(const char *name) const {
    if (name == nullptr) return nullptr;
    // Searches the half-open range [lo, hi); it is empty when the two meet, which also covers a
    // table with no named fields.
    size_t lo = 0, hi = _by_name.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = stricmp(_by_name[mid]->name, name);
        if (c == 0) return _by_name[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const CvFieldTable &Context::field_table() {
    // Built on the first call, so a derived table constructed during static initialization can use
    // it as its base whatever the order in which source files are initialized.
    static const CvFieldTable table("Context", nullptr, nullptr, 0);
    return table;
}

const CvFieldTable *Context::fields() const { return &Context::field_table(); }

// ---- life -----------------------------------------------------------------

Context::Context() : _refcount(0) {}

Context::~Context() {}

Context *Context::allocate_context(int type) { return context_factory().allocate_context(type); }

// fetch_add answers the old count, so delta is added again to give the new one: 1 with -1 gives 0.
// As the change is a single atomic step, only one of several releasing threads sees the 0, and
// acquire-release ordering makes the others' earlier writes visible to it before it deletes.
int Context::change_ref(int delta) { return _refcount.fetch_add(delta, std::memory_order_acq_rel) + delta; }

int Context::get_ref(const char *) { return change_ref(1); }

int Context::rel_ref(const char *) {
    const int n = change_ref(-1);
    // More releases than references were taken. A new object starts at 0, so a rel_ref() without
    // an earlier get_ref() ends here too.
    if (n < 0) abort();
    // From here only the local n may be used, as the members are gone. A caller that gets 0 back
    // must not touch the object again.
    if (n == 0) delete this;
    return n;
}

// ---- fetch and insert -----------------------------------------------------

Element *Context::fetch_field(const CvField &f) {
    switch (f.kind) {
        case CV_FIELD_INT:
            return Element::allocate_int(*static_cast<int *>(f.addr(this)));
        case CV_FIELD_BOOL:
            return Element::allocate_int(*static_cast<bool *>(f.addr(this)) ? 1 : 0);
        case CV_FIELD_INT64:
        case CV_FIELD_LONG_LONG:
            return Element::allocate_int64(get_int64(f, f.addr(this)));
        case CV_FIELD_DOUBLE:
            return Element::allocate_float(*static_cast<double *>(f.addr(this)));
        case CV_FIELD_STRING:
            return Element::allocate_string(*static_cast<string *>(f.addr(this)));
        case CV_FIELD_RARE_STRING:
            return Element::allocate_string(static_cast<RareString *>(f.addr(this))->get());
        case CV_FIELD_STRING_VECTOR:
            return Element::allocate_array(CV_STRING_ARRAY, *static_cast<Vector<string> *>(f.addr(this)));
        case CV_FIELD_INT_VECTOR:
            return Element::allocate_array(CV_INTEGER, *static_cast<Vector<int> *>(f.addr(this)));
        case CV_FIELD_OBJECT:
        case CV_FIELD_OBJECT_PTR:
            return f.object(this);
        case CV_FIELD_OBJECT_SLOT:
            // A slot is reached through writable() here, as in decode_field(); encode_field(),
            // which only reads, uses object().
            return f.writable(this);
        // Code fields have no generic value; a subclass that wants one fetched must answer for it
        // in its own fetch().
        default:
            return nullptr;
    }
}

int Context::store_field(const CvField &f, Element *value) {
    // The answer tells whether the value suited the field, not whether the member changed: storing
    // an equal value gives 1. A null value, an unsuitable type, or an object or code field gives 0
    // and leaves the member as it was.
    if (value == nullptr) return 0;
    const int t = value->type();
    switch (f.kind) {
        case CV_FIELD_INT: {
            if (!is_number_type(t)) return 0;
            const int v = value->to_int();
            if (int *m = member_to_change<int>(this, f, v)) *m = v;
            return 1;
        }
        case CV_FIELD_BOOL: {
            if (!is_number_type(t)) return 0;
            // Tests the 64-bit value, so a number such as 4294967296, whose low 32 bits are all
            // zero, still counts as true.
            const bool v = value->to_int64() != 0;
            if (bool *m = member_to_change<bool>(this, f, v)) *m = v;
            return 1;
        }
        case CV_FIELD_INT64:
        case CV_FIELD_LONG_LONG: {
            if (!is_number_type(t)) return 0;
            const int64_t v = value->to_int64();
            if (void *m = int64_to_change(this, f, v)) set_int64(f, m, v);
            return 1;
        }
        case CV_FIELD_DOUBLE: {
            if (!is_number_type(t)) return 0;
            const double v = value->to_float();
            if (double *m = member_to_change<double>(this, f, v)) *m = v;
            return 1;
        }
        case CV_FIELD_STRING: {
            if (t != CV_STRING) return 0;
            // An ordinary member takes the text directly. A member of a part made on first use
            // needs it in a local first, to compare it with what is held now.
            if (f.write_addr == nullptr) {
                value->to_string(*static_cast<string *>(f.addr(this)));
                return 1;
            }
            string text;
            value->to_string(text);
            if (string *m = string_to_change(this, f, text)) *m = text;
            return 1;
        }
        case CV_FIELD_RARE_STRING: {
            if (t != CV_STRING) return 0;
            string text;
            value->to_string(text);
            if (RareString *m = rare_string_to_change(this, f, text)) *m = text;
            return 1;
        }
        case CV_FIELD_STRING_VECTOR: {
            // A single string is accepted as a list of one. In both branches below the new list
            // replaces the old one and is not added to it.
            if (t != CV_STRING && t != CV_STRING_ARRAY) return 0;
            if (f.write_addr == nullptr) {
                Vector<string> &v = *static_cast<Vector<string> *>(f.addr(this));
                v.clear();
                insert_stringlist(value, v);
                return 1;
            }
            Vector<string> given(0, 5);
            insert_stringlist(value, given);
            if (Vector<string> *m = strings_to_change(this, f, given)) *m = given;
            return 1;
        }
        case CV_FIELD_INT_VECTOR: {
            Vector<int> &v = *static_cast<Vector<int> *>(f.addr(this));
            // The type is checked before the clear, so a refused value leaves the list intact.
            if (t != CV_INTEGER && t != CV_INT_ARRAY) return 0;
            v.clear();
            insert_intlist(value, v);
            return 1;
        }
        default:
            return 0;
    }
}

Element *Context::fetch(CV_Specification spec) {
    const CvField *f = fields()->find(static_cast<int>(spec));
    return f != nullptr ? fetch_field(*f) : nullptr;
}

Element *Context::fetch(const char *name) {
    const CvField *f = fields()->find(name);
    return f != nullptr ? fetch_field(*f) : nullptr;
}

int Context::do_insert(CV_Specification spec, Element *value) {
    const CvField *f = fields()->find(static_cast<int>(spec));
    return f != nullptr ? store_field(*f, value) : 0;
}

int Context::insert(CV_Specification spec, Element *value) {
    // The qualified call bypasses a subclass's do_insert(), so a subclass that wants its own
    // storing used here must override insert() as well. The value is freed whether or not it was
    // stored, so the caller must not use it afterwards.
    const int rc = Context::do_insert(spec, value);
    Element::free_elem(value);
    return rc;
}

void Context::copy_fields(Context &from) {
    if (&from == this) return;
    for (const CvField *f : fields()->order()) {
        void *to = nullptr;
        void *src = nullptr;
        switch (f->kind) {
            case CV_FIELD_OBJECT:
            case CV_FIELD_OBJECT_PTR:
            case CV_FIELD_OBJECT_SLOT:
            case CV_FIELD_CODE:
                continue;
            default:
                break;
        }
        // Compares entry addresses, not codes: the very same entry in the other object's table
        // shows that f->addr can be applied to that object. Two classes with a common base thus
        // copy just the base's fields, even if both define some further code of their own.
        if (from.fields()->find(f->spec) != f) continue;  // not the same class chain
        to = f->addr(this);
        src = f->addr(&from);
        // The place in `to` may belong to the shared default here, so it is not written;
        // copy_part_member() asks write_addr for a place of this object's own when the value
        // differs.
        if (f->write_addr != nullptr) {  // a member of a part made on first use
            copy_part_member(this, *f, src);
            continue;
        }
        switch (f->kind) {
            case CV_FIELD_INT:
                *static_cast<int *>(to) = *static_cast<int *>(src);
                break;
            case CV_FIELD_BOOL:
                *static_cast<bool *>(to) = *static_cast<bool *>(src);
                break;
            case CV_FIELD_INT64:
            case CV_FIELD_LONG_LONG:
                set_int64(*f, to, get_int64(*f, src));
                break;
            case CV_FIELD_DOUBLE:
                *static_cast<double *>(to) = *static_cast<double *>(src);
                break;
            case CV_FIELD_STRING:
                *static_cast<string *>(to) = *static_cast<string *>(src);
                break;
            case CV_FIELD_RARE_STRING:
                *static_cast<RareString *>(to) = *static_cast<RareString *>(src);
                break;
            case CV_FIELD_STRING_VECTOR:
                *static_cast<Vector<string> *>(to) = *static_cast<Vector<string> *>(src);
                break;
            case CV_FIELD_INT_VECTOR:
                *static_cast<Vector<int> *>(to) = *static_cast<Vector<int> *>(src);
                break;
            default:
                break;
        }
    }
}

// ---- encoding -------------------------------------------------------------

namespace {
// The trace of a field's code as it is encoded.
inline void trace_code(int spec) {
    // Both tests come before the name lookup, so an untraced encode does not pay for it.
    if (Element::trace_sdo && dprintf_flag_is_set(D_XDR))
        dprintfx(D_XDR, "SDO encode var: %s(%d)\n",
                 specification_to_string(static_cast<CV_Specification>(spec)), spec);
}
}  // namespace

int Context::route_spec(CvStream &s, int spec) {
    int code = spec;
    trace_code(spec);
    return s.route(code);
}

int Context::encode_field(CvStream &s, const CvField &f) {
    // A field of one value goes out with its code and type in one piece.
    switch (f.kind) {
        case CV_FIELD_INT:
            trace_code(f.spec);
            return s.put_field(f.spec, CV_INTEGER, *static_cast<int *>(f.addr(this)));
        case CV_FIELD_BOOL:
            trace_code(f.spec);
            return s.put_field(f.spec, CV_INTEGER, *static_cast<bool *>(f.addr(this)) ? 1 : 0);
        case CV_FIELD_INT64:
        case CV_FIELD_LONG_LONG:
            trace_code(f.spec);
            return s.put_field(f.spec, CV_INT64, static_cast<int64_t>(get_int64(f, f.addr(this))));
        case CV_FIELD_DOUBLE:
            trace_code(f.spec);
            // The code and type go out together, and the double follows as a separate step; if the
            // first fails, the second is not tried.
            return s.put_field(f.spec, CV_FLOAT) && s.route(*static_cast<double *>(f.addr(this)));
        case CV_FIELD_STRING:
            trace_code(f.spec);
            return s.put_field(f.spec, CV_STRING, *static_cast<string *>(f.addr(this)));
        case CV_FIELD_RARE_STRING: {
            trace_code(f.spec);
            return s.put_field(f.spec, CV_STRING, static_cast<RareString *>(f.addr(this))->get());
        }
        case CV_FIELD_STRING_VECTOR:
            return route_spec(s, f.spec) &&
                   encode_vector(s, *static_cast<Vector<string> *>(f.addr(this)), CV_STRING_ARRAY);
        case CV_FIELD_INT_VECTOR:
            return route_spec(s, f.spec) &&
                   encode_vector(s, *static_cast<Vector<int> *>(f.addr(this)), CV_INT_ARRAY);
        case CV_FIELD_OBJECT:
        case CV_FIELD_OBJECT_PTR:
        case CV_FIELD_OBJECT_SLOT: {
            Context *o = f.object(this);
            // Decided before anything is written: a code without its object would make the reader
            // take the next field for the object. Leaving the field out counts as success, so
            // encode() carries on.
            if (o == nullptr || !route_enabled(s, o)) return 1;
            return route_spec(s, f.spec) && o->route(s);
        }
        case CV_FIELD_CODE:
            // No code is sent here first, so the encoder must write the field's code as well as
            // its content.
            return f.encoder(this, s, f);
        default:
            return 0;
    }
}

int Context::encode(CvStream &s) {
    const CvFieldTable *t = fields();
    for (const CvField *f : t->order()) {
        if (f->flags & CV_FIELD_NO_ENCODE) continue;
        if (f->when != nullptr && !f->when(this, s)) continue;
        // Asked last, so the filter sees only fields that the flag and the `when` test let
        // through. A field dropped by any of the three leaves nothing in the stream and is no
        // error.
        if (field_filter != nullptr && !field_filter(s, *this, f->spec)) continue;
        if (!encode_field(s, *f)) {
            // The fields sent before the failure stay in the stream, and route() then sends no end
            // marker, so the record is left incomplete.
            dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", program_name(),
                     specification_to_string(static_cast<CV_Specification>(f->spec)),
                     static_cast<long>(f->spec), t->encode_name());
            return 0;
        }
    }
    return 1;
}

int Context::route_variable(CvStream &s, CV_Specification spec) {
    if (s.isEncoding()) {
        Element *e = fetch(spec);
        // Tested before the code is written, so an unknown field puts nothing in the stream.
        if (e == nullptr) return 0;
        const int rc = route_spec(s, spec) && e->route(s);
        // Runs even when routing failed, so the element is not leaked. If fetch() gave an object
        // and not a value, Context's deallocate() leaves it alone.
        e->deallocate();
        return rc;
    }
    if (s.isDecoding()) {
        // When decoding, the code in the stream decides which field is filled; the spec argument
        // is not consulted.
        int code = 0;
        if (!s.route(code)) return 0;
        return decode(static_cast<CV_Specification>(code), s);
    }
    return 1;
}

int Context::route(CvStream &s) {
    if (s.isEncoding()) {
        int t = type();
        int st = sub_type();
        if (!s.route(t) || !s.route(st)) return 0;
        if (!encode(s)) return 0;
        int end = CV_END_OF_OBJECT;
        return s.route(end);
    }
    if (s.isDecoding()) {
        int t = 0, st = 0;
        if (!s.route(t) || !s.route(st)) return 0;
        // The object already exists and cannot turn into another class, so a record of a different
        // type or sub-type is refused before any field is touched.
        if (t != type() || st != sub_type()) return bad_input(s);
        return decode_body(s);
    }
    return 1;
}

// ---- decoding -------------------------------------------------------------

int Context::decode_body(CvStream &s) {
    ObjectDepth depth;
    if (!depth.ok) return bad_input(s);
    // A list inside this object may change the stream's update mode; the
    // mode of the list around this object stays as it was.
    const int mode = s.updateMode();
    // Stays 0 unless the end marker is reached and verify_content() agrees. Every way out of the
    // loop is a break, not a return, so that the update mode is put back after a failure too.
    int rc = 0;
    for (;;) {
        int spec = 0;
        if (!s.route(spec)) break;
        if (spec == CV_END_OF_OBJECT) {
            rc = verify_content() ? 1 : 0;
            break;
        }
        if (!decode(static_cast<CV_Specification>(spec), s)) break;
    }
    s.setUpdateMode(mode);
    return rc;
}

int Context::skip_body(CvStream &s) {
    ObjectDepth depth;
    if (!depth.ok) return bad_input(s);
    for (;;) {
        int spec = 0;
        if (!s.route(spec)) return 0;
        if (spec == CV_END_OF_OBJECT) return 1;
        // What follows these two codes does not start with an element type, so it needs its own
        // skipping. decode_unknown() makes the same distinction before it reads a type.
        if (spec == CV_CONTEXT_LIST_ELEMENTS || spec == CV_ATTRIBUTED_LIST_ELEMENTS) {
            if (!Element::skip_list_body(s, spec)) return 0;
        } else if (!Element::skip(s)) {
            return 0;
        }
    }
}

int Context::decode_field(CvStream &s, const CvField &f) {
    if (f.kind == CV_FIELD_CODE) return f.decoder(this, s, f);
    // An embedded object reads its type and sub-type itself in route(), so this must return before
    // the type is read below. Code fields and slots return early for the same reason.
    if (f.kind == CV_FIELD_OBJECT) return f.object(this)->route(s);
    if (f.kind == CV_FIELD_OBJECT_SLOT) {
        const int rc = f.writable(this)->route(s);
        // Called after a failed read as well, so each writable() here is followed by settle(); the
        // result is kept in rc until then.
        f.settle(this);
        return rc;
    }

    int t = 0;
    if (!s.route(t)) return 0;

    if (f.kind == CV_FIELD_OBJECT_PTR) {
        if (!is_object_type(t)) return bad_input(s);
        int sub = 0;
        if (!s.route(sub)) return 0;
        Context *cur = f.object(this);
        // An object of the same type and sub-type is updated in place: pointers to it stay valid,
        // and fields missing from the stream keep their values. If the read fails, it keeps what
        // had arrived by then.
        if (cur != nullptr && cur->type() == t && cur->sub_type() == sub) return cur->decode_body(s);
        Context *made = allocate_context(sub);
        // The factory is asked by sub-type alone, so the type from the stream has to be checked
        // against what it made. Deleting a null pointer does nothing, so one branch serves both
        // cases.
        if (made == nullptr || made->type() != t) {
            delete made;
            return bad_input(s);
        }
        if (!made->decode_body(s)) {
            delete made;
            return 0;
        }
        // Attached only after a complete read, so the member never points to a half-read object.
        // Until set_object() accepts it, the new object is this method's to delete.
        if (!f.set_object(this, made)) {
            delete made;
            return bad_input(s);
        }
        return 1;
    }

    // Reading straight into a value needs the exact wire type. A number of another type, such as a
    // 64-bit one for an int field, goes through an element below, where store_field() converts it.
    if (!(f.flags & CV_FIELD_VIA_INSERT) && t == wire_type(f.kind) && f.write_addr != nullptr) {
        // A member of a part made on first use: read, then written only
        // when it changes.
        switch (f.kind) {
            case CV_FIELD_INT: {
                int v = 0;
                // Read into a local first, so a cut record neither makes a part nor changes the
                // member.
                if (!s.route(v)) return 0;
                if (int *m = member_to_change<int>(this, f, v)) *m = v;
                return 1;
            }
            case CV_FIELD_BOOL: {
                int v = 0;
                if (!s.route(v)) return 0;
                if (bool *m = member_to_change<bool>(this, f, v != 0)) *m = v != 0;
                return 1;
            }
            case CV_FIELD_INT64:
            case CV_FIELD_LONG_LONG: {
                int64_t v = 0;
                if (!s.route(v)) return 0;
                if (void *m = int64_to_change(this, f, v)) set_int64(f, m, v);
                return 1;
            }
            case CV_FIELD_DOUBLE: {
                double v = 0;
                if (!s.route(v)) return 0;
                if (double *m = member_to_change<double>(this, f, v)) *m = v;
                return 1;
            }
            case CV_FIELD_STRING:
            case CV_FIELD_RARE_STRING: {
                string text;
                if (!s.route(text)) return 0;
                if (f.kind == CV_FIELD_STRING) {
                    if (string *m = string_to_change(this, f, text)) *m = text;
                } else if (RareString *m = rare_string_to_change(this, f, text)) {
                    *m = text;
                }
                return 1;
            }
            default:
                break;  // arrays: through an element below
        }
    } else if (!(f.flags & CV_FIELD_VIA_INSERT) && t == wire_type(f.kind)) {
        switch (f.kind) {
            case CV_FIELD_INT:
                return s.route(*static_cast<int *>(f.addr(this)));
            case CV_FIELD_BOOL: {
                // The wire carries a whole int, which would not fit a bool member, so it goes
                // through a local; any nonzero value means true.
                int v = 0;
                if (!s.route(v)) return 0;
                *static_cast<bool *>(f.addr(this)) = v != 0;
                return 1;
            }
            case CV_FIELD_INT64:
            case CV_FIELD_LONG_LONG: {
                int64_t v = 0;
                if (!s.route(v)) return 0;
                set_int64(f, f.addr(this), v);
                return 1;
            }
            case CV_FIELD_DOUBLE:
                return s.route(*static_cast<double *>(f.addr(this)));
            case CV_FIELD_STRING:
                return s.route(*static_cast<string *>(f.addr(this)));
            case CV_FIELD_RARE_STRING: {
                string text;
                if (!s.route(text)) return 0;
                *static_cast<RareString *>(f.addr(this)) = text;
                return 1;
            }
            default:
                break;  // arrays: through an element below
        }
    }
    // Array fields, fields marked for insert() and values of another type arrive here. An object
    // cannot be stored in a value field, and a type that is not known cannot be read.
    if (!is_known_type(t) || is_object_type(t)) return bad_input(s);
    Element *e = Element::read_value(s, t);
    if (e == nullptr) return 0;
    if (f.flags & CV_FIELD_VIA_INSERT) {
        // Uses the virtual insert(), so a subclass can act on the value; it also frees e. The
        // answer is not looked at, so a refused value does not end the decode.
        insert(static_cast<CV_Specification>(f.spec), e);
        return 1;
    }
    // Unlike the insert() path, a refusal fails the decode: a string sent for an int field marks
    // the stream bad. The element is freed in either case.
    const int stored = store_field(f, e);
    e->deallocate();
    return stored ? 1 : bad_input(s);
}

int Context::decode_unknown(CV_Specification spec, CvStream &s) {
    if (spec == CV_CONTEXT_LIST_ELEMENTS || spec == CV_ATTRIBUTED_LIST_ELEMENTS)
        return Element::skip_list_body(s, spec);
    int t = 0;
    if (!s.route(t)) return 0;
    // The type is already consumed, so just the sub-type is read before skip_body(), which expects
    // to start at the first field code.
    if (is_object_type(t)) {
        int sub = 0;
        return s.route(sub) && skip_body(s);
    }
    if (!is_known_type(t)) return bad_input(s);
    Element *e = Element::read_value(s, t);
    if (e == nullptr) return 0;
    // Gives a subclass the chance to take a code that its table lacks. Context's own insert()
    // finds no field, frees the value and stores nothing, and decoding goes on with the next code.
    insert(spec, e);  // frees e
    return 1;
}

int Context::decode(CV_Specification spec, CvStream &s) {
    const CvField *f = fields()->find(static_cast<int>(spec));
    if (f != nullptr) return decode_field(s, *f);
    return decode_unknown(spec, s);
}
