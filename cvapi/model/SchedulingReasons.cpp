// Scheduling reasons (see SchedulingReasons.h).
#include "cvapi/model/SchedulingReasons.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

std::vector<string> SchedulingReasons::reasons(2);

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

    static size_t hash_of(const string &t)
    {
        return std::hash<std::string_view>()(std::string_view(t.length() > 0 ? t.chars() : "", t.length()));
    }

    void reset()
    {
        if (indexed > 0)
            std::fill(slots.begin(), slots.end(), 0u);
        hashes.clear();
        indexed = 0;
    }

    void place(uint32_t entry, size_t h)
    {
        const size_t mask = slots.size() - 1;
        size_t i = h & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = entry + 1;
    }

    // Room for one more entry, at most half the slots used.
    void make_room()
    {
        if ((indexed + 1) * 2 <= slots.size())
            return;
        slots.assign(slots.empty() ? 64 : slots.size() * 2, 0u);
        for (size_t e = 0; e < indexed; ++e)
            place(static_cast<uint32_t>(e), hashes[e]);
    }

    void add(size_t h)
    {
        make_room();
        hashes.push_back(h);
        place(static_cast<uint32_t>(indexed), h);
        ++indexed;
    }

    bool contains(const string &text, size_t h) const
    {
        if (slots.empty())
            return false;
        const size_t mask = slots.size() - 1;
        const std::vector<string> &r = SchedulingReasons::reasons;
        for (size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
            const uint32_t e = slots[i] - 1;
            if (hashes[e] != h)
                continue;
            const string &kept = r[e];
            if (kept.length() == text.length() &&
                (text.length() == 0 || std::memcmp(kept.chars(), text.chars(), static_cast<size_t>(text.length())) == 0))
                return true;
        }
        return false;
    }
};

Index &index()
{
    static Index x;
    return x;
}

}  // namespace

namespace {

// The hash of the text when it is new, else 0 with `fresh` false.
size_t new_text(const string &text, bool &fresh) {
    Index &x = index();
    if (x.indexed > SchedulingReasons::reasons.size()) x.reset();
    for (; x.indexed < SchedulingReasons::reasons.size();)
        x.add(Index::hash_of(SchedulingReasons::reasons[x.indexed]));
    const size_t h = Index::hash_of(text);
    fresh = !x.contains(text, h);
    return h;
}

}  // namespace

void SchedulingReasons::addReason(const string &text) {
    bool fresh = false;
    const size_t h = new_text(text, fresh);
    if (!fresh) return;
    reasons.push_back(text);
    index().add(h);
}

void SchedulingReasons::addReason(string &&text) {
    bool fresh = false;
    const size_t h = new_text(text, fresh);
    if (!fresh) return;
    reasons.push_back(std::move(text));
    index().add(h);
}
