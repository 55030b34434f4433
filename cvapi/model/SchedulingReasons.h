// The reasons gathered while the scheduler tries one step: each text once,
// in the order first recorded. Process-wide; only the negotiator thread
// touches it.
//
// A reason may be recorded before its text is made (addReasonLater): the
// text is made, in its place in the order, when the list is next read, so
// a try whose reasons are dropped unread makes none of them.
#ifndef CVAPI_MODEL_SCHEDULINGREASONS_H
#define CVAPI_MODEL_SCHEDULINGREASONS_H

#include <cstdarg>
#include <vector>

#include "cvapi/base/cvstring.h"

class SchedulingReasons {
  public:
    // One argument of a format of plain "%s" and "%d" conversions.
    struct Arg {
        const char *text;
        int number;
    };
    enum { MAX_ARGS = 8 };

    // The texts; reading (or emptying) makes the deferred ones first.
    class List {
      public:
        explicit List(size_t n) : _texts(n) {}
        std::vector<string>::iterator begin() { return settled().begin(); }
        std::vector<string>::iterator end() { return settled().end(); }
        size_t size() { return settled().size(); }
        bool empty() { return size() == 0; }
        string &operator[](size_t i) { return settled()[i]; }
        void resize(size_t n) { settled().resize(n); }
        void assign(size_t n, const string &text);
        void clear();

      private:
        friend class SchedulingReasons;
        struct Pending {
            string text;  // a text made at once (format null)
            const char *format;
            int argc;
            Arg args[MAX_ARGS];
        };
        std::vector<string> &settled();
        std::vector<string> _texts;
        std::vector<Pending> _pending;
    };

    // Starts with two empty texts.
    static List reasons;
    // Appends a copy of the text unless an equal text is already there.
    static void addReason(const string &text);
    // The same, the text taken over when it is kept.
    static void addReason(string &&text);
    // Records the text of `fmt` (plain "%s" and "%d" conversions) with the
    // arguments (from takeArgs), made when the list is read; the texts
    // passed must last until then.
    static void addReasonLater(const char *fmt, const Arg *args, int argc);

    // The arguments of a format of plain "%s" and "%d" conversions: false
    // (nothing usable) for any other format or a null text.
    static bool takeArgs(const char *fmt, va_list ap, Arg *args, int &argc);
    // The text of such a format with its arguments.
    static string format(const char *fmt, const Arg *args, int argc);
};

#endif
