// Scheduling reasons (see SchedulingReasons.h).
#include "cvapi/model/SchedulingReasons.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

// Collects the distinct reason texts of a try in order, deferring the formatting of some until the
// list is read. addReason() stores a text at once while nothing is pending; after an
// addReasonLater() it queues the text too, so the order holds. Reading goes through settled(),
// which turns the queue into texts and drops repeats by means of a hash index over the list. That
// index is shared by the whole process and catches up with the list before each look-up.
SchedulingReasons::List SchedulingReasons::reasons(2);

namespace {

// The look-up of the texts of `reasons`: an open-addressed table of entry
// numbers (plus one; 0 is a free slot) by the hash of their text, and how
// many entries of the list it covers. Callers empty the list directly: a
// list shorter than the index is a new one. The table keeps its memory
// from one step to the next; nothing is allocated per text.
struct Index {
    std::vector<uint32_t> slots;
    std::vector<size_t> hashes;  // of reasons[0 .. indexed)
    size_t indexed = 0;

    static size_t hash_of(const string &t) {
        return std::hash<std::string_view>()(std::string_view(t.length() > 0 ? t.chars() : "", t.length()));
    }

    void reset() {
        // With nothing indexed the slots are already all free, so the fill is skipped; the vector
        // keeps its size for the next step.
        if (indexed > 0) std::fill(slots.begin(), slots.end(), 0u);
        hashes.clear();
        indexed = 0;
    }

    void place(uint32_t entry, size_t h) {
        // The mask replaces a division and works because the slot count is a power of two: 64 at
        // first, then doubled.
        const size_t mask = slots.size() - 1;
        size_t i = h & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = entry + 1;
    }

    // Room for one more entry, at most half the slots used.
    void make_room() {
        // 64 slots hold 32 entries; the 33rd needs 66 and doubles the table to 128. The slots left
        // free are also what ends the probe loops in place() and contains().
        if ((indexed + 1) * 2 <= slots.size()) return;
        slots.assign(slots.empty() ? 64 : slots.size() * 2, 0u);
        // Positions depend on the mask, so the entries are placed anew from their kept hashes,
        // without reading the texts again.
        for (size_t e = 0; e < indexed; ++e) place(static_cast<uint32_t>(e), hashes[e]);
    }

    void add(size_t h) {
        make_room();
        hashes.push_back(h);
        place(static_cast<uint32_t>(indexed), h);
        ++indexed;
    }

    bool contains(const std::vector<string> &r, const string &text, size_t h) const {
        if (slots.empty()) return false;
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
            const uint32_t e = slots[i] - 1;
            // Comparing the stored hash first spares most text comparisons; equal hashes still
            // need the length and byte check below.
            if (hashes[e] != h) continue;
            const string &kept = r[e];
            if (kept.length() == text.length() &&
                (text.length() == 0 ||
                 std::memcmp(kept.chars(), text.chars(), static_cast<size_t>(text.length())) == 0))
                return true;
        }
        return false;
    }
};

Index &index() {
    // Being local to the function, the index is built on first use, whatever the order in which
    // static objects are initialised.
    static Index x;
    return x;
}

}  // namespace

namespace {

// The hash of the text when it is new, else 0 with `fresh` false.
size_t new_text(std::vector<string> &r, const string &text, bool &fresh) {
    Index &x = index();
    if (x.indexed > r.size()) x.reset();
    // Picks up texts that entered the list without add_text(), such as the two initial ones or
    // those from assign() and resize().
    for (; x.indexed < r.size();) x.add(Index::hash_of(r[x.indexed]));
    const size_t h = Index::hash_of(text);
    fresh = !x.contains(r, text, h);
    // The hash is returned for known texts as well, so callers decide by `fresh`.
    return h;
}

template <class Text>
void add_text(std::vector<string> &r, Text &&text) {
    bool fresh = false;
    const size_t h = new_text(r, text, fresh);
    if (!fresh) return;
    r.push_back(std::forward<Text>(text));
    // Follows the push so that the index covers exactly the entries in the list, and reuses the
    // hash already computed.
    index().add(h);
}

}  // namespace

std::vector<string> &SchedulingReasons::List::settled() {
    if (!_pending.empty()) {
        for (Pending &p : _pending) {
            if (p.format == nullptr)
                add_text(_texts, std::move(p.text));
            else
                add_text(_texts, SchedulingReasons::format(p.format, p.args, p.argc));
        }
        // Emptied only after the loop, since the formats and arguments are read from the queue
        // itself.
        _pending.clear();
    }
    return _texts;
}

void SchedulingReasons::List::assign(size_t n, const string &text) {
    // Pending reasons are dropped here without being formatted. The n equal texts then go in
    // directly, past the check for repeats.
    clear();
    _texts.assign(n, text);
}

void SchedulingReasons::List::clear() {
    _pending.clear();
    _texts.clear();
    // The index must go with the texts: a list refilled to its old length would no longer look
    // shorter, and old entries would be taken for current ones.
    index().reset();
}

void SchedulingReasons::addReason(const string &text) {
    if (!reasons._pending.empty()) {
        // Repeats are not looked for at this point; settled() finds them when it adds the queued
        // texts in order.
        reasons._pending.push_back(List::Pending{text, nullptr, 0, {}});
        return;
    }
    add_text(reasons._texts, text);
}

void SchedulingReasons::addReason(string &&text) {
    if (!reasons._pending.empty()) {
        reasons._pending.push_back(List::Pending{std::move(text), nullptr, 0, {}});
        return;
    }
    add_text(reasons._texts, std::move(text));
}

void SchedulingReasons::addReasonLater(const char *fmt, const Arg *args, int argc) {
    std::vector<List::Pending> &pending = reasons._pending;
    pending.emplace_back();
    List::Pending &p = pending.back();
    p.format = fmt;
    p.argc = argc < MAX_ARGS ? argc : MAX_ARGS;
    // Copies the argument records but not the strings they point to.
    std::memcpy(p.args, args, sizeof(Arg) * static_cast<size_t>(p.argc));
}

bool SchedulingReasons::takeArgs(const char *fmt, va_list ap, Arg *args, int &argc) {
    argc = 0;
    for (const char *f = std::strchr(fmt, '%'); f != nullptr; f = std::strchr(f + 1, '%')) {
        ++f;
        // Refuses a ninth conversion, "%%", widths such as "%5d", and a "%" at the very end, where
        // *f is the terminator. Checking here also keeps va_arg from reading an argument of the
        // wrong type.
        if (argc == MAX_ARGS || (*f != 'd' && *f != 's')) return false;
        Arg &a = args[argc++];
        a.text = nullptr;
        a.number = 0;
        if (*f == 'd') {
            a.number = va_arg(ap, int);
        } else {
            a.text = va_arg(ap, const char *);
            if (a.text == nullptr) return false;
        }
    }
    return true;
}

string SchedulingReasons::format(const char *fmt, const Arg *args, int argc) {
    // Short texts are built on the stack. The first piece that does not fit moves what is there
    // into `big`, and from then on everything is appended to it.
    char out[512];
    size_t n = 0;
    std::string big;
    auto put = [&](const char *p, size_t len) {
        if (!big.empty() || len > sizeof out - n) {
            if (big.empty()) big.assign(out, n);
            big.append(p, len);
            return;
        }
        std::memcpy(out + n, p, len);
        n += len;
    };
    int k = 0;
    for (const char *f = fmt; *f != '\0'; ++f) {
        if (*f != '%') {
            put(f, 1);
            continue;
        }
        ++f;
        // With fewer arguments than conversions the text ends just before the first conversion
        // left over.
        if (k >= argc) break;
        const Arg &a = args[k++];
        if (*f == 'd') {
            // An int takes at most 11 characters with its sign, so to_chars() cannot run out of
            // room; it writes no terminator, hence the length from r.ptr.
            char digits[16];
            const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, a.number);
            put(digits, static_cast<size_t>(r.ptr - digits));
        } else {
            put(a.text, std::strlen(a.text));
        }
    }
    return big.empty() ? string(out, n) : string(big.data(), big.size());
}
