// Changing one attribute of a step in the queue (cvmodify), and the value
// checks of the modifications.
//
//   int cpus = 4;
//   CV_MODIFY_REQUEST m = {CvModifyParms::CONSUMABLE_CPUS, &cpus};
//   CV_MODIFY_REQUEST *mods[] = {&m, nullptr};
//   char *steps[] = {step, nullptr};        // as typed
//   CvError *err = nullptr;
//   switch (cv_modify(CV_API_VERSION, &err, mods, steps)) {
//   case 0: ...                  // done
//   case CV_MODIFY_REPORT: ...   // sent; err holds the central manager's report
//   default: ...                 // not done; err says why
//   }
//
// Each modification of each step goes to the central manager as one
// ModifyJob (35): a CvModifyParms (CmdRecords.h) with the type, its value
// (an int, a 64-bit int or a text, as cv_modify_value_kind says) and the
// step exactly as typed (the central manager answers for a step it does
// not hold). The central manager answers 0 when done, or -1 with a result
// code, the step and (from newer ones) a message for each step it refused:
// the messages (or, without one, a line naming the step and its code) are
// the error chain, in its order. The result is CV_MODIFY_REFUSED when it
// refused every step the request named, CV_MODIFY_REPORT when it refused
// only some.
#ifndef CVAPI_API_CVMODIFY_H
#define CVAPI_API_CVMODIFY_H

#include <cstdint>
#include <vector>

#include "cvapi/base/CvError.h"

struct CV_MODIFY_REQUEST {
    int type;     // CvModifyParms::CONSUMABLE_CPUS ... VQ_USER_LIST
    void *value;  // int *, int64_t * or char *, as the type's kind says
};

enum { CV_MODIFY_INT = 0, CV_MODIFY_INT64 = 1, CV_MODIFY_TEXT = 2 };
// The kind of a type's value; -1 for a number that is no type.
int cv_modify_value_kind(int type);

enum {
    CV_MODIFY_REPORT = -29,
    CV_MODIFY_INVALID = -1,
    CV_MODIFY_NOT_SENT = -2,
    CV_MODIFY_NOT_SERVED = -3,
    CV_MODIFY_REFUSED = -4
};

int cv_modify(int version, CvError **err, CV_MODIFY_REQUEST **modifications, char **steps);
// What a step's result code in the central manager's refusal means, in
// words (CvModifyParms::RC_...); the refusal's 2512-940 line carries it.
const char *cv_modify_result_text(int code);

// ---- the value checks
// Non-zero when the text is one or more decimal digits and nothing else.
int IsStringOfDigits(const char *text);
// The decimal number at the start of the text (an optional sign, digits),
// clamped to the int range; 0 when there is none.
int atoix(const char *text);
// The same over the 64-bit range.
int64_t atoi64(const char *text);
// 1 when `argument` is keyword=value with a keyword (blanks around it are
// dropped; the value is everything after the first "=", as typed): both
// parts as heap copies (new[]) the caller frees. 0 otherwise (both null).
int get_keyword_value_pair(const char *argument, char **keyword, char **value);
// The dimensions of a text such as "1x2x3" (numbers of 1 or more, joined by
// "x" or "X"): their count, each one into `dimensions` when not null; -1
// when the text is not such a list.
int parseDimension(const char *text, std::vector<int> *dimensions);
// The requirement rule of vq_requirements: 1 when the text names Memory
// (in any letter case), fits a 1024-byte statement, and evaluates, with
// Memory 0 and nothing else known, to a truth value in a context of its
// own; never run. 0 otherwise.
int cv_requirement_on_memory(const char *text);

#endif
