// Expression names resolved through objects of the object model: a name is
// asked of each context with fetch(name) (field names ignore letter case),
// and the value element it answers becomes the name's value.
#include "cvapi/config/Expr.h"

#include "cvapi/objects/Context.h"
#include "cvapi/objects/Element.h"

int ContextResolver::lookup(const char *name, ExprValue &value) const {
    Element *e = _c->fetch(name);
    if (!e) return 0;
    switch (e->type()) {
        case CV_INTEGER:
        case CV_INT64:
            value.set_int(e->to_int64());
            break;
        case CV_FLOAT:
            value.set_float(e->to_float());
            break;
        case CV_STRING: {
            string text;
            value.set_string(e->to_string(text).chars());
            break;
        }
        case CV_STRING_ARRAY:
        case CV_INT_ARRAY: {
            int n = 0;
            Element **members = e->to_ELEM(n);
            if (e->type() == CV_STRING_ARRAY) {
                value.set_string_list();
                string text;
                for (int i = 0; i < n; ++i) value.append_string(members[i]->to_string(text).chars());
            } else {
                value.set_int_list();
                for (int i = 0; i < n; ++i) value.append_int(members[i]->to_int64());
            }
            break;
        }
        default:
            // Objects and the null element have no value here; the name is
            // known but undecidable.
            value.clear();
            break;
    }
    e->deallocate();  // values are the caller's; objects ignore it
    return 1;
}

// Resolvers live on the caller's stack; a null context is skipped.
int evaluate_bool(const EXPR *expr, int *result, Context *c1, Context *c2, Context *c3) {
    ContextResolver r1(c1), r2(c2), r3(c3);
    return evaluate_bool(expr, result, c1 ? &r1 : nullptr, c2 ? &r2 : nullptr, c3 ? &r3 : nullptr);
}

int evaluate_int(const EXPR *expr, int *result, Context *c1, Context *c2, Context *c3) {
    ContextResolver r1(c1), r2(c2), r3(c3);
    return evaluate_int(expr, result, c1 ? &r1 : nullptr, c2 ? &r2 : nullptr, c3 ? &r3 : nullptr);
}

int evaluate_float(const EXPR *expr, float *result, Context *c1, Context *c2, Context *c3) {
    ContextResolver r1(c1), r2(c2), r3(c3);
    return evaluate_float(expr, result, c1 ? &r1 : nullptr, c2 ? &r2 : nullptr, c3 ? &r3 : nullptr);
}
