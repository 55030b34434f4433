// Element: the base of every value of the object model. Values (integers,
// 64-bit integers, floats, strings, string and integer arrays) are the
// results of `Context::fetch`, the values handed to `Context::insert`, the
// operands of configuration expressions and, with their type code in front,
// what travels on a stream. Objects (`Context`, type 17) are elements too.
//
// Ownership: a value element belongs to whoever made or received it and is
// released with `deallocate()` (or `Element::free_elem`, which takes null).
// An object's `deallocate()` does nothing: objects are owned by their
// holders or by reference counts, never by a fetch result.
//
// Operators (`arithmetic`, `logical`, `unary_*`) answer a new element that
// the caller frees, or null when the operation is undefined for the
// operands (a type mismatch, a division by zero): "undecidable". The
// operation codes are those of the expression language (ExprOperator,
// cvapi/config/Expr.h):
//   arithmetic  EXPR_OP_PLUS MINUS MUL DIV MOD      numbers only
//   logical     EXPR_OP_EQ NE LT LE GT GE           numbers with numbers,
//                                                   strings with strings
//                                                   (letter case ignored)
//               EXPR_OP_EQ NE                       array with a scalar of its
//                                                   member type: membership
//               EXPR_OP_AND OR                      numbers (nonzero is true)
//   unary       plus, minus (numbers), not (numbers: 1 when zero)
// An integer result is an integer (29) when both operands are and it fits
// 32 bits, else a 64-bit integer (38), and a float when even 64 bits
// overflow; a float operand makes the result a float. Integer division truncates. Logical results are
// integers 0 or 1.
//
// Wire form: see cvapi/objects/WIRE_FORM.md. `route` writes or reads the
// type code and the value; `route_decode` reads one element of any type.
#ifndef CVAPI_OBJECTS_ELEMENT_H
#define CVAPI_OBJECTS_ELEMENT_H

#include <cstdint>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/CvCodes.h"

class CvStream;
class GenericVector;

class Element {
  public:
    // Bounds on what a peer may make a decoder do.
    enum {
        MAX_ARRAY_COUNT = 1000000,  // members of one array element
        MAX_NESTING = 64,           // objects inside objects
    };

    Element() {}
    virtual ~Element() {}
    Element(const Element &) = default;
    Element &operator=(const Element &) = default;

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char *type_name() const { return type_to_string(type()); }
    // Display text of the value (the empty text for objects).
    virtual string &to_string(string &out) const;
    // Conversions; 0 when the element has no such value.
    virtual int to_int() const { return 0; }
    virtual int64_t to_int64() const { return 0; }
    virtual double to_float() const { return 0.0; }
    // The member vector of an array element (Vector<string> or
    // Vector<int>); null otherwise. Owned by the element.
    virtual GenericVector *to_vector() { return nullptr; }
    // The members of an array element as elements (built on first use,
    // owned by the array, valid until it is freed); null otherwise.
    virtual Element **to_ELEM(int &count) {
        count = 0;
        return nullptr;
    }
    // Frees a value element; objects override it to do nothing.
    virtual void deallocate() { delete this; }

    virtual Element *arithmetic(int op, Element *other) { return nullptr; }
    virtual Element *logical(int op, Element *other) { return nullptr; }
    virtual Element *unary_plus() { return nullptr; }
    virtual Element *unary_minus() { return nullptr; }
    virtual Element *unary_not() { return nullptr; }
    // The value of the element as a new element (values: a copy).
    virtual Element *eval() { return nullptr; }
    // Values answer a new copy; the base (and every object) itself.
    virtual Element *copy() { return this; }

    // Encoding: the type code and the value. Decoding: reads an element of
    // this element's own type into it (another type fails). 1 or 0.
    virtual int route(CvStream &s) = 0;

    // 1 for the type codes of number elements (29, 38, 27).
    static int is_number_type(int type);
    // 1 for the type codes of object elements (17, 18): a sub-type follows.
    static int is_object_type(int type);
    // 1 for every type code this library can read.
    static int is_known_type(int type);

    // Reads one element. With a target, the element is decoded into it (the
    // target's own route: its type must match). Without one, a new element
    // of the type read is made (objects through the context factory, so the
    // daemon's own subclasses come out) and handed to the caller, who owns
    // it (delete an object, deallocate a value). 0 on failure: nothing is
    // left allocated and `e` keeps its value.
    static int route_decode(CvStream &s, Element *&e);
    // Reads one integer element into v: 1, or 0 (another type marks the
    // stream bad; v is left as it was).
    static int route_decode_int(CvStream &s, int &v);
    // Reads one element and throws it away without building objects.
    static int skip(CvStream &s);
    // Skips the body of a list that follows the code 5001 or 2001: elements
    // up to the list's terminating string element.
    static int skip_list_body(CvStream &s, int spec);
    // Writes an element; null writes the null element (type 39).
    static int route_encode(CvStream &s, Element *e);
    // Reads the value of a value element whose type code was just read; a
    // new element (the caller's), or null on failure (a code that is not a
    // value type included).
    static Element *read_value(CvStream &s, int type);

    static Element *allocate_int(int v);
    static Element *allocate_int64(int64_t v);
    static Element *allocate_float(double v);
    static Element *allocate_string(const char *text);
    static Element *allocate_string(const string &text);
    // An array over a copy of `v`: type 55 (or CV_STRING) for strings, 29 or
    // 56 for integers. Null when `v` does not hold that member type.
    static Element *allocate_array(int type, GenericVector &v);
    static Element *allocate_array(int type, const SimpleVector<string> &v);
    static Element *allocate_array(int type, const SimpleVector<int> &v);
    // deallocate() when not null.
    static void free_elem(Element *e);
    // Frees an element that route_decode handed over, whatever its kind:
    // values are deallocated, objects deleted (a fresh decode holds no
    // reference). Decoders that refuse what they read call this, never
    // free_elem, which leaves objects alone.
    static void free_decoded(Element *e);

    // While set, encoders trace each field code they write under D_XDR
    // ("SDO encode var: %s(%d)\n").
    static int trace_sdo;
};

// Integer (29).
class ElementInt : public Element {
  public:
    explicit ElementInt(int v = 0) : _value(v) {}
    int type() const override { return CV_INTEGER; }
    string &to_string(string &out) const override;
    int to_int() const override { return _value; }
    int64_t to_int64() const override { return _value; }
    double to_float() const override { return _value; }
    Element *arithmetic(int op, Element *other) override;
    Element *logical(int op, Element *other) override;
    Element *unary_plus() override { return copy(); }
    Element *unary_minus() override;
    Element *unary_not() override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementInt(_value); }
    int route(CvStream &s) override;
    int value() const { return _value; }
    void set_value(int v) { _value = v; }

  private:
    int _value;
};

// 64-bit integer (38).
class ElementInt64 : public Element {
  public:
    explicit ElementInt64(int64_t v = 0) : _value(v) {}
    int type() const override { return CV_INT64; }
    string &to_string(string &out) const override;
    int to_int() const override { return static_cast<int>(_value); }
    int64_t to_int64() const override { return _value; }
    double to_float() const override { return static_cast<double>(_value); }
    Element *arithmetic(int op, Element *other) override;
    Element *logical(int op, Element *other) override;
    Element *unary_plus() override { return copy(); }
    Element *unary_minus() override;
    Element *unary_not() override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementInt64(_value); }
    int route(CvStream &s) override;
    int64_t value() const { return _value; }

  private:
    int64_t _value;
};

// Float (27), a double.
class ElementFloat : public Element {
  public:
    explicit ElementFloat(double v = 0.0) : _value(v) {}
    int type() const override { return CV_FLOAT; }
    string &to_string(string &out) const override;
    int to_int() const override;
    int64_t to_int64() const override;
    double to_float() const override { return _value; }
    Element *arithmetic(int op, Element *other) override;
    Element *logical(int op, Element *other) override;
    Element *unary_plus() override { return copy(); }
    Element *unary_minus() override { return new ElementFloat(-_value); }
    Element *unary_not() override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementFloat(_value); }
    int route(CvStream &s) override;
    double value() const { return _value; }

  private:
    double _value;
};

// String (37).
class ElementString : public Element {
  public:
    ElementString() {}
    explicit ElementString(const string &v) : _value(v) {}
    explicit ElementString(const char *v) : _value(v) {}
    int type() const override { return CV_STRING; }
    string &to_string(string &out) const override;
    Element *logical(int op, Element *other) override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementString(_value); }
    int route(CvStream &s) override;
    const string &value() const { return _value; }

  private:
    string _value;
};

// The null element (39): a value that is not there (a null key).
class ElementNull : public Element {
  public:
    int type() const override { return CV_NULL; }
    Element *copy() override { return new ElementNull(); }
    int route(CvStream &s) override;
};

// Array of strings (55).
class ElementStringArray : public Element {
  public:
    ElementStringArray() {}
    explicit ElementStringArray(const SimpleVector<string> &v);
    ~ElementStringArray() override;
    int type() const override { return CV_STRING_ARRAY; }
    string &to_string(string &out) const override;
    GenericVector *to_vector() override { return &_value; }
    Element **to_ELEM(int &count) override;
    Element *logical(int op, Element *other) override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementStringArray(_value); }
    int route(CvStream &s) override;
    const Vector<string> &value() const { return _value; }
    Vector<string> &value() { return _value; }

  private:
    void drop_members();

    Vector<string> _value;
    Element **_members = nullptr;  // to_ELEM's view
    int _member_count = 0;
};

// Array of integers (56; member type 29).
class ElementIntArray : public Element {
  public:
    ElementIntArray() {}
    explicit ElementIntArray(const SimpleVector<int> &v);
    ~ElementIntArray() override;
    int type() const override { return CV_INT_ARRAY; }
    string &to_string(string &out) const override;
    GenericVector *to_vector() override { return &_value; }
    Element **to_ELEM(int &count) override;
    Element *logical(int op, Element *other) override;
    Element *eval() override { return copy(); }
    Element *copy() override { return new ElementIntArray(_value); }
    int route(CvStream &s) override;
    const Vector<int> &value() const { return _value; }
    Vector<int> &value() { return _value; }

  private:
    void drop_members();

    Vector<int> _value;
    Element **_members = nullptr;
    int _member_count = 0;
};

// Appends the strings of a string element or a string array to `list`;
// answers the number appended (0 for null or another type).
int insert_stringlist(Element *e, SimpleVector<string> &list);
// Appends the integers of an integer element or an integer array.
int insert_intlist(Element *e, SimpleVector<int> &list);

#endif
