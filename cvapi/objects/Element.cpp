// Value elements, their operators and the element level of the wire form
// (cvapi/objects/WIRE_FORM.md).
#include "cvapi/objects/Element.h"

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "cvapi/config/Expr.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/streams/CvStream.h"

int Element::trace_sdo = 0;

namespace {

// Terminators of the list bodies that follow the codes 5001 and 2001.
const char kEndOfContextList[] = ".end of context list.";
const char kEndOfAttributedList[] = ".end of attributed list.";

int bad_input(CvStream &s) {
    s.set_good(false);
    return 0;
}

// Result of integer arithmetic: 29 while both operands were 29 and the
// value fits, else 38.
Element *integer_result(int64_t v, bool both_int) {
    if (both_int && v >= INT_MIN && v <= INT_MAX) return new ElementInt(static_cast<int>(v));
    return new ElementInt64(v);
}

Element *number_arithmetic(Element *a, int op, Element *b) {
    if (b == nullptr || !Element::is_number_type(a->type()) || !Element::is_number_type(b->type()))
        return nullptr;
    if (a->type() == CV_FLOAT || b->type() == CV_FLOAT) {
        const double x = a->to_float(), y = b->to_float();
        switch (op) {
            case EXPR_OP_PLUS:
                return new ElementFloat(x + y);
            case EXPR_OP_MINUS:
                return new ElementFloat(x - y);
            case EXPR_OP_MUL:
                return new ElementFloat(x * y);
            case EXPR_OP_DIV:
                return y == 0.0 ? nullptr : new ElementFloat(x / y);
            case EXPR_OP_MOD:
                return y == 0.0 ? nullptr : new ElementFloat(std::fmod(x, y));
            default:
                return nullptr;
        }
    }
    const int64_t x = a->to_int64(), y = b->to_int64();
    const bool both_int = a->type() == CV_INTEGER && b->type() == CV_INTEGER;
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
        case EXPR_OP_PLUS:
            overflow = __builtin_add_overflow(x, y, &r);
            break;
        case EXPR_OP_MINUS:
            overflow = __builtin_sub_overflow(x, y, &r);
            break;
        case EXPR_OP_MUL:
            overflow = __builtin_mul_overflow(x, y, &r);
            break;
        case EXPR_OP_DIV:
            if (y == 0) return nullptr;
            if (x == INT64_MIN && y == -1)
                overflow = true;
            else
                r = x / y;
            break;
        case EXPR_OP_MOD:
            if (y == 0) return nullptr;
            r = (y == -1) ? 0 : x % y;
            break;
        default:
            return nullptr;
    }
    if (overflow) {
        const double fx = static_cast<double>(x), fy = static_cast<double>(y);
        switch (op) {
            case EXPR_OP_PLUS:
                return new ElementFloat(fx + fy);
            case EXPR_OP_MINUS:
                return new ElementFloat(fx - fy);
            case EXPR_OP_MUL:
                return new ElementFloat(fx * fy);
            default:
                return new ElementFloat(fx / fy);
        }
    }
    return integer_result(r, both_int);
}

Element *truth(bool v) { return new ElementInt(v ? 1 : 0); }

// <0, 0, >0 comparison of two numbers (floats when either is one).
int compare_numbers(Element *a, Element *b) {
    if (a->type() == CV_FLOAT || b->type() == CV_FLOAT) {
        const double x = a->to_float(), y = b->to_float();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int64_t x = a->to_int64(), y = b->to_int64();
    return x < y ? -1 : (x > y ? 1 : 0);
}

Element *ordering_result(int op, int c) {
    switch (op) {
        case EXPR_OP_EQ:
            return truth(c == 0);
        case EXPR_OP_NE:
            return truth(c != 0);
        case EXPR_OP_LT:
            return truth(c < 0);
        case EXPR_OP_LE:
            return truth(c <= 0);
        case EXPR_OP_GT:
            return truth(c > 0);
        case EXPR_OP_GE:
            return truth(c >= 0);
        default:
            return nullptr;
    }
}

// Membership of a scalar in an array (EXPR_OP_EQ) or its absence (NE).
Element *membership(int op, Element *array, Element *scalar) {
    if (op != EXPR_OP_EQ && op != EXPR_OP_NE) return nullptr;
    bool found = false;
    if (array->type() == CV_STRING_ARRAY) {
        if (scalar->type() != CV_STRING) return nullptr;
        const Vector<string> &v = static_cast<ElementStringArray *>(array)->value();
        const string &text = static_cast<ElementString *>(scalar)->value();
        for (int i = 0; i < v.size() && !found; ++i) found = stricmp(v[i].chars(), text.chars()) == 0;
    } else if (array->type() == CV_INT_ARRAY) {
        if (!Element::is_number_type(scalar->type())) return nullptr;
        const Vector<int> &v = static_cast<ElementIntArray *>(array)->value();
        if (scalar->type() == CV_FLOAT) {
            const double x = scalar->to_float();
            for (int i = 0; i < v.size() && !found; ++i) found = static_cast<double>(v[i]) == x;
        } else {
            const int64_t x = scalar->to_int64();
            for (int i = 0; i < v.size() && !found; ++i) found = v[i] == x;
        }
    } else {
        return nullptr;
    }
    return truth(op == EXPR_OP_EQ ? found : !found);
}

Element *logical_op(Element *a, int op, Element *b) {
    if (b == nullptr) return nullptr;
    const int ta = a->type(), tb = b->type();
    if (ta == CV_STRING_ARRAY || ta == CV_INT_ARRAY) return membership(op, a, b);
    if (tb == CV_STRING_ARRAY || tb == CV_INT_ARRAY) return membership(op, b, a);
    if (Element::is_number_type(ta) && Element::is_number_type(tb)) {
        if (op == EXPR_OP_AND || op == EXPR_OP_OR) {
            const bool x = ta == CV_FLOAT ? a->to_float() != 0.0 : a->to_int64() != 0;
            const bool y = tb == CV_FLOAT ? b->to_float() != 0.0 : b->to_int64() != 0;
            return truth(op == EXPR_OP_AND ? (x && y) : (x || y));
        }
        return ordering_result(op, compare_numbers(a, b));
    }
    if (ta == CV_STRING && tb == CV_STRING) {
        const int c = stricmp(static_cast<ElementString *>(a)->value().chars(),
                              static_cast<ElementString *>(b)->value().chars());
        return ordering_result(op, c);
    }
    return nullptr;
}

// Reads a bounded count of array members.
int read_count(CvStream &s, int &n) {
    if (!s.route(n)) return 0;
    if (n < 0 || n > Element::MAX_ARRAY_COUNT) return bad_input(s);
    return 1;
}

template <class T>
int encode_array(CvStream &s, int type, Vector<T> &v) {
    int t = type;
    int n = v.size();
    if (!s.route(t) || !s.route(n)) return 0;
    for (int i = 0; i < n; ++i)
        if (!s.route(v[i])) return 0;
    return 1;
}

// Members arrive one at a time into a growing buffer, so a record that lies
// about its count costs only what it carried.
template <class T>
int decode_array_body(CvStream &s, Vector<T> &v) {
    int n = 0;
    if (!read_count(s, n)) return 0;
    std::vector<T> in;
    in.reserve(static_cast<size_t>(n < 1024 ? n : 1024));
    for (int i = 0; i < n; ++i) {
        T x{};
        if (!s.route(x)) return 0;
        in.push_back(std::move(x));
    }
    v.clear();
    if (n > 0) {
        v.resize(n);
        for (int i = 0; i < n; ++i) v[i] = std::move(in[static_cast<size_t>(i)]);
    }
    return 1;
}

int route_header(CvStream &s, int type) {
    if (s.isEncoding()) {
        int t = type;
        return s.route(t);
    }
    if (s.isDecoding()) {
        int t = 0;
        if (!s.route(t)) return 0;
        if (t != type) return bad_input(s);
    }
    return 1;
}

// Skips elements up to the string element `terminator` (a list body).
int skip_sequence(CvStream &s, const char *terminator) {
    for (;;) {
        int t = 0;
        if (!s.route(t)) return 0;
        if (t == CV_STRING) {
            string text;
            if (!s.route(text)) return 0;
            if (strcmpx(text.chars(), terminator) == 0) return 1;
            continue;
        }
        if (Element::is_object_type(t)) {
            int sub = 0;
            if (!s.route(sub)) return 0;
            if (!Context::skip_body(s)) return 0;
            continue;
        }
        if (!Element::is_known_type(t)) return bad_input(s);
        Element *e = Element::read_value(s, t);
        if (e == nullptr) return 0;
        e->deallocate();
    }
}

}  // namespace

// ---- Element --------------------------------------------------------------

string &Element::to_string(string &out) const {
    out = "";
    return out;
}

int Element::is_number_type(int type) { return type == CV_INTEGER || type == CV_INT64 || type == CV_FLOAT; }

int Element::is_object_type(int type) { return type == CV_CONTEXT || type == CV_CREDENTIAL; }

int Element::is_known_type(int type) {
    switch (type) {
        case CV_INTEGER:
        case CV_INT64:
        case CV_FLOAT:
        case CV_STRING:
        case CV_NULL:
        case CV_STRING_ARRAY:
        case CV_INT_ARRAY:
        case CV_CONTEXT:
        case CV_CREDENTIAL:
            return 1;
        default:
            return 0;
    }
}

Element *Element::read_value(CvStream &s, int type) {
    Element *e = nullptr;
    int ok = 0;
    switch (type) {
        case CV_INTEGER: {
            int v = 0;
            ok = s.route(v);
            if (ok) e = new ElementInt(v);
            break;
        }
        case CV_INT64: {
            int64_t v = 0;
            ok = s.route(v);
            if (ok) e = new ElementInt64(v);
            break;
        }
        case CV_FLOAT: {
            double v = 0;
            ok = s.route(v);
            if (ok) e = new ElementFloat(v);
            break;
        }
        case CV_STRING: {
            string v;
            ok = s.route(v);
            if (ok) e = new ElementString(v);
            break;
        }
        case CV_NULL:
            ok = 1;
            e = new ElementNull();
            break;
        case CV_STRING_ARRAY: {
            ElementStringArray *a = new ElementStringArray();
            ok = decode_array_body(s, a->value());
            if (ok)
                e = a;
            else
                delete a;
            break;
        }
        case CV_INT_ARRAY: {
            ElementIntArray *a = new ElementIntArray();
            ok = decode_array_body(s, a->value());
            if (ok)
                e = a;
            else
                delete a;
            break;
        }
        default:
            bad_input(s);
            break;
    }
    return e;
}

int Element::route_decode(CvStream &s, Element *&e) {
    if (!s.isDecoding()) return 0;
    if (e != nullptr) return e->route(s);
    int t = 0;
    if (!s.route(t)) return 0;
    if (is_object_type(t)) {
        int sub = 0;
        if (!s.route(sub)) return 0;
        Context *c = Context::allocate_context(sub);
        if (c == nullptr) return bad_input(s);
        if (c->type() != t) {
            delete c;
            return bad_input(s);
        }
        if (!c->decode_body(s)) {
            delete c;
            return 0;
        }
        e = c;
        return 1;
    }
    Element *v = read_value(s, t);
    if (v == nullptr) return 0;
    e = v;
    return 1;
}

int Element::skip(CvStream &s) {
    int t = 0;
    if (!s.route(t)) return 0;
    if (is_object_type(t)) {
        int sub = 0;
        if (!s.route(sub)) return 0;
        return Context::skip_body(s);
    }
    if (!is_known_type(t)) return bad_input(s);
    Element *v = read_value(s, t);
    if (v == nullptr) return 0;
    v->deallocate();
    return 1;
}

int Element::skip_list_body(CvStream &s, int spec) {
    return skip_sequence(s, spec == CV_ATTRIBUTED_LIST_ELEMENTS ? kEndOfAttributedList : kEndOfContextList);
}

int Element::route_encode(CvStream &s, Element *e) {
    if (e != nullptr) return e->route(s);
    int t = CV_NULL;
    return s.route(t);
}

Element *Element::allocate_int(int v) { return new ElementInt(v); }
Element *Element::allocate_int64(int64_t v) { return new ElementInt64(v); }
Element *Element::allocate_float(double v) { return new ElementFloat(v); }
Element *Element::allocate_string(const char *text) { return new ElementString(text); }
Element *Element::allocate_string(const string &text) { return new ElementString(text); }

Element *Element::allocate_array(int type, const SimpleVector<string> &v) {
    if (type != CV_STRING_ARRAY && type != CV_STRING) return nullptr;
    return new ElementStringArray(v);
}

Element *Element::allocate_array(int type, const SimpleVector<int> &v) {
    if (type != CV_INTEGER && type != CV_INT_ARRAY) return nullptr;
    return new ElementIntArray(v);
}

Element *Element::allocate_array(int type, GenericVector &v) {
    if (type == CV_STRING_ARRAY || type == CV_STRING) {
        SimpleVector<string> *sv = dynamic_cast<SimpleVector<string> *>(&v);
        return sv != nullptr ? new ElementStringArray(*sv) : nullptr;
    }
    if (type == CV_INTEGER || type == CV_INT_ARRAY) {
        SimpleVector<int> *iv = dynamic_cast<SimpleVector<int> *>(&v);
        return iv != nullptr ? new ElementIntArray(*iv) : nullptr;
    }
    return nullptr;
}

void Element::free_elem(Element *e) {
    if (e != nullptr) e->deallocate();
}

void Element::free_decoded(Element *e) {
    if (e == nullptr) return;
    if (is_object_type(e->type()))
        delete e;
    else
        e->deallocate();
}

int Element::route_decode_int(CvStream &s, int &v) {
    Element *e = nullptr;
    if (!route_decode(s, e) || e == nullptr) return 0;
    const int ok = e->type() == CV_INTEGER;
    if (ok)
        v = e->to_int();
    else
        s.set_good(false);
    free_decoded(e);
    return ok;
}

// ---- integer --------------------------------------------------------------

string &ElementInt::to_string(string &out) const {
    out = string(_value);
    return out;
}

Element *ElementInt::arithmetic(int op, Element *other) { return number_arithmetic(this, op, other); }
Element *ElementInt::logical(int op, Element *other) { return logical_op(this, op, other); }

Element *ElementInt::unary_minus() {
    if (_value == INT_MIN) return new ElementInt64(-static_cast<int64_t>(_value));
    return new ElementInt(-_value);
}

Element *ElementInt::unary_not() { return truth(_value == 0); }

int ElementInt::route(CvStream &s) { return route_header(s, CV_INTEGER) && s.route(_value); }

// ---- 64-bit integer -------------------------------------------------------

string &ElementInt64::to_string(string &out) const {
    out = string(static_cast<long long>(_value));
    return out;
}

Element *ElementInt64::arithmetic(int op, Element *other) { return number_arithmetic(this, op, other); }
Element *ElementInt64::logical(int op, Element *other) { return logical_op(this, op, other); }

Element *ElementInt64::unary_minus() {
    if (_value == INT64_MIN) return new ElementFloat(-static_cast<double>(_value));
    return new ElementInt64(-_value);
}

Element *ElementInt64::unary_not() { return truth(_value == 0); }

int ElementInt64::route(CvStream &s) { return route_header(s, CV_INT64) && s.route(_value); }

// ---- float ----------------------------------------------------------------

string &ElementFloat::to_string(string &out) const {
    out = string(_value);
    return out;
}

int ElementFloat::to_int() const {
    if (std::isnan(_value)) return 0;
    if (_value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (_value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(_value);
}

int64_t ElementFloat::to_int64() const {
    if (std::isnan(_value)) return 0;
    if (_value >= 9.2233720368547758e18) return INT64_MAX;
    if (_value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(_value);
}

Element *ElementFloat::arithmetic(int op, Element *other) { return number_arithmetic(this, op, other); }
Element *ElementFloat::logical(int op, Element *other) { return logical_op(this, op, other); }
Element *ElementFloat::unary_not() { return truth(_value == 0.0); }

int ElementFloat::route(CvStream &s) { return route_header(s, CV_FLOAT) && s.route(_value); }

// ---- string ---------------------------------------------------------------

string &ElementString::to_string(string &out) const {
    out = _value;
    return out;
}

Element *ElementString::logical(int op, Element *other) { return logical_op(this, op, other); }

int ElementString::route(CvStream &s) { return route_header(s, CV_STRING) && s.route(_value); }

// ---- null -----------------------------------------------------------------

int ElementNull::route(CvStream &s) { return route_header(s, CV_NULL); }

// ---- arrays ---------------------------------------------------------------

namespace {

// What the string and the integer array share: to_ELEM's view of the values
// as member elements, the values' text and the routing of the array.
void drop_member_view(Element **&members, int &count) {
    for (int i = 0; i < count; ++i) delete members[i];
    delete[] members;
    members = nullptr;
    count = 0;
}

template <class T>
string &join_values(const Vector<T> &v, string &out) {
    out = "";
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += v[i];
    }
    return out;
}

template <class Member, class T>
Element **member_view(const Vector<T> &v, Element **&members, int &count) {
    drop_member_view(members, count);
    count = v.size();
    members = new Element *[count > 0 ? count : 1];
    for (int i = 0; i < count; ++i) members[i] = new Member(v[i]);
    return members;
}

template <class T>
int route_array(CvStream &s, int type, Vector<T> &v, Element **&members, int &count) {
    if (s.isEncoding()) return encode_array(s, type, v);
    if (!s.isDecoding()) return 1;
    drop_member_view(members, count);
    return route_header(s, type) && decode_array_body(s, v);
}

}  // namespace

ElementStringArray::ElementStringArray(const SimpleVector<string> &v) { _value = v; }

ElementStringArray::~ElementStringArray() { drop_members(); }

void ElementStringArray::drop_members() { drop_member_view(_members, _member_count); }

string &ElementStringArray::to_string(string &out) const { return join_values(_value, out); }

Element **ElementStringArray::to_ELEM(int &count) {
    member_view<ElementString>(_value, _members, _member_count);
    count = _member_count;
    return _members;
}

Element *ElementStringArray::logical(int op, Element *other) { return logical_op(this, op, other); }

int ElementStringArray::route(CvStream &s) {
    return route_array(s, CV_STRING_ARRAY, _value, _members, _member_count);
}

ElementIntArray::ElementIntArray(const SimpleVector<int> &v) { _value = v; }

ElementIntArray::~ElementIntArray() { drop_members(); }

void ElementIntArray::drop_members() { drop_member_view(_members, _member_count); }

string &ElementIntArray::to_string(string &out) const { return join_values(_value, out); }

Element **ElementIntArray::to_ELEM(int &count) {
    member_view<ElementInt>(_value, _members, _member_count);
    count = _member_count;
    return _members;
}

Element *ElementIntArray::logical(int op, Element *other) { return logical_op(this, op, other); }

int ElementIntArray::route(CvStream &s) {
    return route_array(s, CV_INT_ARRAY, _value, _members, _member_count);
}

// ---- list helpers ---------------------------------------------------------

namespace {

// An empty list that must grow for its first strings gets exactly the room
// for them: a decoded list mostly stays as it came (one or two names).
// Later inserts grow by the list's increment as before.
void room_for(SimpleVector<string> &list, int more) {
    if (list.size() != 0 || more <= list.capacity()) return;
    SimpleVector<string> exact(more, list.increment());
    exact.assign(&list);
}

}  // namespace

int insert_stringlist(Element *e, SimpleVector<string> &list) {
    if (e == nullptr) return 0;
    if (e->type() == CV_STRING) {
        room_for(list, 1);
        list.insert(static_cast<ElementString *>(e)->value());
        return 1;
    }
    if (e->type() != CV_STRING_ARRAY) return 0;
    const Vector<string> &v = static_cast<ElementStringArray *>(e)->value();
    room_for(list, v.size());
    for (int i = 0; i < v.size(); ++i) list.insert(v[i]);
    return v.size();
}

int insert_intlist(Element *e, SimpleVector<int> &list) {
    if (e == nullptr) return 0;
    if (e->type() == CV_INTEGER) {
        list.insert(e->to_int());
        return 1;
    }
    if (e->type() != CV_INT_ARRAY) return 0;
    const Vector<int> &v = static_cast<ElementIntArray *>(e)->value();
    for (int i = 0; i < v.size(); ++i) list.insert(v[i]);
    return v.size();
}

// ---- names ----------------------------------------------------------------

const char *specification_to_string(CV_Specification spec) {
    switch (spec) {
#define CV_SPEC_NAME_CASE(name, value) \
    case name:                         \
        return #name;
        CV_SPECIFICATION_LIST(CV_SPEC_NAME_CASE)
#undef CV_SPEC_NAME_CASE
    }
    return "UNKNOWN_SPECIFICATION";
}

const char *type_to_string(int type) {
    switch (type) {
        case CV_ADAPTER_STANZA:
            return "Adapter";
        case CV_CLASS_STANZA:
            return "Class";
        case CV_FEATURE_LIST:
            return "FeatureList";
        case CV_GROUP_STANZA:
            return "Group";
        case CV_MACHINE:
            return "Machine";
        case CV_POOL_LIST:
            return "PoolList";
        case CV_USER_STANZA:
            return "User";
        case CV_CLASS_USER_STANZA:
            return "ClassUser";
        case CV_CONTEXT:
            return "Context";
        case CV_CREDENTIAL:
            return "Credential";
        case CV_EXPR_RESULT:
            return "ExpressionResult";
        case CV_FLOAT:
            return "Float";
        case CV_INTEGER:
            return "Integer";
        case CV_STRING:
            return "String";
        case CV_INT64:
            return "Int64";
        case CV_NULL:
            return "Null";
        case CV_STRING_ARRAY:
            return "StringArray";
        case CV_INT_ARRAY:
            return "IntArray";
        case CV_CANCEL_PARMS:
            return "CvCancelParms";
        case CV_HOLD_PARMS:
            return "CvHoldParms";
        case CV_JOB:
            return "Job";
        case CV_NODE:
            return "Node";
        case CV_PRIO_PARMS:
            return "CvPrioParms";
        case CV_CVPREEMPT_PARMS:
            return "CvPreemptParms";
        case CV_CVBIND_PARMS:
            return "CvBindParms";
        case CV_CTL_PARMS:
            return "CtlParms";
        case CV_CLUSTER_RECORD:
            return "CvClusterRecord";
        case CV_FLOATING_RESOURCE:
            return "CvFloatingResource";
        case CV_QUERY_PARMS:
            return "QueryParms";
        case CV_STEP_VARS:
            return "StepVars";
        case CV_TASK:
            return "Task";
        case CV_LIMIT:
            return "CvLimit";
        case CV_PROCESS_LIMIT:
            return "ProcessLimit";
        case CV_ENV_REF:
            return "EnvRef";
        case CV_STEP:
            return "Step";
        case CV_SIZE3D:
            return "Size3D";
        case CV_USER_SPECIFIED_STEP_DATA:
            return "UserSpecifiedStepData";
        case CV_MCLUSTER:
            return "CvMCluster";
        case CV_CLUSTER_ATTRIBUTE:
            return "CvClusterAttribute";
        case CV_CKPT_PARMS:
            return "CkptParms";
        case CV_CKPT_UPDATE_DATA:
            return "CkptUpdateData";
        case CV_SAVOPLEX_CKPT_PARMS:
            return "SavoplexCkptParms";
        case CV_REMOTE_CMD_PARMS:
            return "RemoteCmdParms";
        case CV_STATUS:
            return "Status";
        case CV_DISPATCH_USAGE:
            return "DispatchUsage";
        case CV_RUSAGE:
            return "Rusage";
        case CV_EVENT_USAGE:
            return "EventUsage";
        case CV_MACHINE_STATUS:
            return "MachineStatus";
        case CV_MODIFY_PARMS:
            return "CvModifyParms";
        case CV_START_PARMS:
            return "StartParms";
        case CV_RESERVATION:
            return "Reservation";
        case CV_CPU_MANAGER:
            return "CpuManager";
        case CV_MCM:
            return "CvMcm";
        case CV_VQ_BP:
            return "VqBP";
        case CV_VQ_MACHINE:
            return "VqMachine";
        case CV_VQ_SWITCH:
            return "VqSwitch";
        case CV_VQ_WIRE:
            return "VqWire";
        case CV_VQ_PARTITION:
            return "VqPartition";
        case CV_VQ_NODE_CARD:
            return "VqNodeCard";
        case CV_PCORE_MANAGER:
            return "PCoreManager";
        case CV_PCORE:
            return "CvPCore";
        case CV_VQ_IO_NODE:
            return "VqIONode";
        case CV_VQ_PORT_CONNECTION:
            return "VqPortConnection";
        case CV_MCLUSTER_SETTINGS:
            return "CvMClusterSettings";
        case CV_JOB_START_ORDER:
            return "JobStartOrder";
        case CV_HIER_JOB_CMD:
            return "HierJobCmd";
        case CV_HIER_MASTER_PORT:
            return "HierMasterPort";
        case CV_CLUSTER_INFO:
            return "ClusterInfo";
        case CV_RETURN_DATA:
            return "ReturnData";
        case CV_MODIFY_RETURN_DATA:
            return "ModifyReturnData";
        case CV_QMACHINE_RETURN_DATA:
            return "QmachineReturnData";
        case CV_QCLUSTER_RETURN_DATA:
            return "QclusterReturnData";
        case CV_QMCLUSTER_RETURN_DATA:
            return "QMclusterReturnData";
        case CV_QVQ_RETURN_DATA:
            return "QvqReturnData";
        case CV_QJOB_RETURN_DATA:
            return "QJobReturnData";
        case CV_QCLASS_RETURN_DATA:
            return "QclassReturnData";
        case CV_MOVE_RETURN_DATA:
            return "MoveReturnData";
        case CV_MOVE_JOB_PARMS:
            return "CvMoveJobParms";
        default:
            return "Unknown";
    }
}
