// Consumable resources (see Resource.h).
#include "cvapi/model/Resource.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

// Holds the accounting of consumable resources, the transfer of the amount in use over a stream,
// and the parsing of name(amount) texts. Parsed configuration entries become CvResource objects;
// consume() then raises the used amount and the step's own record together, and deleteUsage(),
// also reached through cv_release_resources(), lowers both again. Amounts set aside during
// resolution are counted apart and leave the used amount alone. The two parsers share the same
// name and amount checks, but cv_parse_resources() logs and skips a bad entry, while
// cv_parse_resource_statement() keeps it with flags.
CV_FIELD_TABLE(CvResource, Context, CV_FIELD(CvResource, _name, CV_RESOURCE_NAME, "Name"),
               CV_FIELD(CvResource, _total, CV_RESOURCE_TOTAL, "Total"),
               CV_FIELD(CvResource, _initial, CV_RESOURCE_INITIAL, "Initial"),
               CV_FIELD(CvResource, _kind, CV_RESOURCE_KIND, "Kind"),
               CV_FIELD_CODE(CvResource, CV_RESOURCE_USED, "Used", encodeUsed, decodeUsed))

int CvResource::encodeUsed(CvStream &s, const CvField &f) {
    // Only the machine query's answer tells what is in use.
    if (s.route_flag() != 0x38000020u) return 1;
    // The type tag goes out ahead of the value because decodeUsed() reads an Element and checks
    // its type before taking the number.
    int t = CV_INT64;
    int64_t v = static_cast<int64_t>(usedNow());
    return route_spec(s, f.spec) && s.route(t) && s.route(v);
}

// The decoded figure goes into _reported_used and not into _used, so the per-step records and the
// used amount they add up to stay in step. display() is where the two figures meet.
int CvResource::decodeUsed(CvStream &s, const CvField &) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    // Either integer type is accepted. Any other type marks the stream bad, and the element is
    // freed on this path too.
    if (e->type() != CV_INT64 && e->type() != CV_INTEGER) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    const int64_t v = e->to_int64();
    Element::free_decoded(e);
    // A negative number counts as nothing in use; cast directly, -1 would become the largest
    // unsigned amount and display() would show nothing free.
    _reported_used = v < 0 ? 0 : static_cast<uint64_t>(v);
    return 1;
}

// Name and amount alone are listed as fields; the per-level states and the resource resolved on
// are not in the table.
CV_FIELD_TABLE(CvResourceReq, Context, CV_FIELD(CvResourceReq, _name, CV_RESOURCE_REQ_NAME, "Name"),
               CV_FIELD(CvResourceReq, _amount, CV_RESOURCE_REQ_AMOUNT, "Amount"))

int CvResource::display(string &text, const Vector<string> *schedule_by_resources) const {
    int marks = 0;
    text = _name;
    if (schedule_by_resources) {
        bool named = false;
        // The search stops at the first match. A list that is given but empty names nothing, so
        // the resource gets the "*"; a null list never gives one.
        for (int i = 0; i < schedule_by_resources->size() && !named; ++i)
            named = strcmpx((*schedule_by_resources)[i].chars(), _name.chars()) == 0;
        if (!named) {
            text += "*";
            marks |= 1;
        }
    }
    if (_configured_all) {
        text += "+";
        marks |= 2;
    }
    // The larger of the two figures counts: with a total of 100, 30 accounted here and 40
    // reported, the text ends in "(60,100)".
    const uint64_t used = usedNow() > _reported_used ? usedNow() : _reported_used;
    const uint64_t free_now = used >= total() ? 0 : total() - used;
    string amounts;
    amounts.sprintf("(%llu,%llu)", static_cast<unsigned long long>(free_now),
                    static_cast<unsigned long long>(total()));
    text += amounts;
    return marks;
}

uint64_t CvResource::available() const {
    const uint64_t used = _used.getReal();
    return used >= total() ? 0 : total() - used;
}

bool CvResource::setAside(uint64_t amount) {
    const uint64_t free_now = available();
    // Written without adding _resolving and amount, since that sum could wrap. With 10 free and 7
    // set aside, a request for 4 fails because 4 > 3. The first test protects the subtraction:
    // consume() or a lower total can bring the free amount below what was already set aside.
    if (_resolving > free_now || amount > free_now - _resolving) return false;
    _resolving += amount;
    return true;
}

void CvResource::consume(uint64_t amount, const string &step_id) {
    // `used` stops at the largest amount instead of wrapping round to a small
    // one; what a step holds is what it added, so that giving it back
    // leaves the other steps' amounts as they were.
    const uint64_t room = UINT64_MAX - _used.getReal();
    // If used is 5 below the maximum and 8 is asked for, 5 is added and 5 is filed under the step.
    if (amount > room) amount = room;
    // Returning before the map is touched matters, as operator[] would create a record of zero for
    // the step and stepsHolding() would count it.
    if (amount == 0) return;
    uint64_t &held = _by_step[step_id];
    held = held + amount < held ? UINT64_MAX : held + amount;
    _used.increaseReal(amount);
}

uint64_t CvResource::deleteUsage(const string &step_id) {
    auto it = _by_step.find(step_id);
    if (it == _by_step.end()) return 0;
    // The amount is copied first because erasing the record invalidates the iterator. A second
    // call for the same step finds no record and returns 0, so nothing is given back twice.
    const uint64_t amount = it->second;
    _by_step.erase(it);
    _used.decreaseReal(amount);
    return amount;
}

uint64_t CvResource::amountUsedByStep(const string &step_id) const {
    auto it = _by_step.find(step_id);
    return it == _by_step.end() ? 0 : it->second;
}

void CvResource::scrub() {
    for (auto it = _by_step.begin(); it != _by_step.end();) {
        // erase() returns the next record, so the iterator is advanced in the other branch only.
        if (it->second == 0)
            it = _by_step.erase(it);
        else
            ++it;
    }
}

string CvResource::usageString() const {
    std::string s =
        std::string(_name.chars()) + "(" + std::to_string(usedNow()) + "/" + std::to_string(total()) + ")";
    return string(s.c_str());
}

CvResource *cv_find_resource(UiList<CvResource> &list, const char *name) {
    if (name == nullptr) return nullptr;
    // A null cursor starts the walk at the head of the list; next() moves it on.
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = list.next(c); r != nullptr; r = list.next(c))
        if (strcmpx(r->name().chars(), name) == 0) return r;
    return nullptr;
}

void cv_release_resources(UiList<CvResource> &list, const string &step_id, int kind) {
    // The walk covers resources the step never used; for those deleteUsage() finds no record and
    // changes nothing.
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = list.next(c); r != nullptr; r = list.next(c))
        if (kind == 0 || r->kind() == kind) r->deleteUsage(step_id);
}

namespace {

bool valid_name(const std::string &n) {
    if (n.empty() || n.size() > 64) return false;
    // The cast is needed because isalnum() is undefined for negative char values other than EOF.
    for (char ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.') return false;
    return true;
}

bool memory_resource(const std::string &n) {
    return strcasecmp(n.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(n.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(n.c_str(), "ConsumableLargePageMemory") == 0;
}

// "123", "123mb", "2gb", "512kb" (memory resources, in megabytes).
bool parse_amount(const std::string &text, bool memory, uint64_t &out) {
    // strtoull() itself would accept leading blanks and a sign, and would turn "-1" into a huge
    // amount, so the text must start with a digit.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtoull() does not clear errno on success, so an old error would otherwise look like an
    // overflow.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0) return false;
    std::string unit(end);
    for (char &ch : unit) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (unit.empty()) {
        out = v;
        return true;
    }
    // A unit after the number is accepted for the memory resources only; "ConsumableCpus(4k)" is
    // refused here.
    if (!memory) return false;
    if (unit == "kb" || unit == "k") {
        // 1500kb gives 1 plus 1 for the remainder of 476, thus 2 megabytes, so a small nonzero
        // request never becomes 0.
        out = v / 1024 + (v % 1024 != 0 ? 1 : 0);  // rounded up
    } else if (unit == "mb" || unit == "m") {
        out = v;
    } else if (unit == "gb" || unit == "g") {
        // Checked before multiplying, as the product would wrap to a small amount.
        if (v > UINT64_MAX / 1024) return false;
        out = v * 1024;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int cv_parse_resource_statement(const char *text, std::vector<CvResourceEntry> &out, int max_entries) {
    if (text == nullptr) return 0;
    const std::string t(text);
    size_t i = 0;
    int entries = 0;
    for (;;) {
        while (i < t.size() && isspace(static_cast<unsigned char>(t[i]))) ++i;
        // The end of the text between entries is the one successful way out of the loop, so a
        // blank text is a valid list of no entries.
        if (i >= t.size()) return 0;
        const size_t open = t.find('(', i);
        if (open == std::string::npos || open == i) return 1;
        std::string name = t.substr(i, open - i);
        for (char ch : name)
            if (isspace(static_cast<unsigned char>(ch))) return 1;
        const size_t close = t.find(')', open);
        if (close == std::string::npos) return 1;
        // Entries parsed before a return of 1 stay in `out`; the caller must look at the result
        // before using them.
        if (++entries > max_entries) return 1;
        std::string amount;
        // Blanks inside the parentheses are dropped, which turns "10 mb" into "10mb" before the
        // amount is parsed.
        for (size_t k = open + 1; k < close; ++k)
            if (!isspace(static_cast<unsigned char>(t[k]))) amount += t[k];
        CvResourceEntry e;
        e.name = string(name.c_str());
        if (!valid_name(name)) e.name_flags |= CvResourceEntry::NAME_INVALID;
        // The comparison runs over all of `out`, including entries the caller had there before.
        // The flag is set on the later entry, not on the first one.
        for (const CvResourceEntry &seen : out)
            if (strcasecmp(seen.name.chars(), name.c_str()) == 0)
                e.name_flags |= CvResourceEntry::NAME_REPEATED;
        uint64_t v = 0;
        if (!parse_amount(amount, memory_resource(name), v)) {
            // Digits alone that do not fit are an amount above INT64_MAX.
            bool digits = !amount.empty();
            for (char ch : amount) digits = digits && isdigit(static_cast<unsigned char>(ch));
            if (digits) {
                e.amount = INT64_MAX;
                e.amount_flags |= CvResourceEntry::AMOUNT_CAPPED;
            } else {
                e.amount_flags |= CvResourceEntry::AMOUNT_INVALID;
            }
        } else if (v > uint64_t(INT64_MAX)) {
            e.amount = INT64_MAX;
            e.amount_flags |= CvResourceEntry::AMOUNT_CAPPED;
        } else {
            e.amount = int64_t(v);
        }
        out.push_back(e);
        i = close + 1;
    }
}

int cv_parse_resources(const std::vector<string> &entries, std::vector<CvResource *> &out,
                       const char *where) {
    int refused = 0;
    for (const string &e : entries) {
        const std::string text(e.chars());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        // The last parenthesis must end the text and enclose at least one character. For an empty
        // text size() - 1 wraps, but the test of `open` has failed by then.
        bool ok = open != std::string::npos && close == text.size() - 1 && close > open + 1;
        std::string name, amount;
        if (ok) {
            name = text.substr(0, open);
            amount = text.substr(open + 1, close - open - 1);
            ok = valid_name(name);
        }
        uint64_t value = 0;
        bool all = false;
        if (ok) {
            // With ALL the value stays 0 and the configured-all mark is set on the new resource.
            // For any other name ALL goes to parse_amount() and is refused for not starting with a
            // digit.
            if (strcasecmp(amount.c_str(), "ALL") == 0 && strcasecmp(name.c_str(), "ConsumableCpus") == 0)
                all = true;
            else
                ok = parse_amount(amount, memory_resource(name), value);
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: resource \"%s\" is not of the form name(amount); ignored.\n",
                     where != nullptr ? where : "resources", text.c_str());
            ++refused;
            continue;
        }
        CvResource *r = new CvResource(string(name.c_str()), value);
        r->setConfiguredAll(all ? 1 : 0);
        out.push_back(r);
    }
    return refused;
}
