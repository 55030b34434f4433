/*
 * Splits a command line into a list of items once, in the constructor, and then hands them out one
 * at a time. The constructor asks kind_of what each letter takes and records bad letters and
 * absent values in the items instead of reporting them. check_valid_optlist turns those records
 * into messages, so it belongs before the loop over next(). next() moves a shared position, and
 * value(), listsize() and list() answer for the item at that position.
 */
#include "cvapi/api/CvGetOpt.h"

#include <cstring>

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"

namespace {

bool is_option_word(const char *w) { return w[0] == '-' && w[1] != '\0'; }

// Tests the sign and one digit, so "-5x" passes as well; checking the whole number is left to the
// user of the list.
bool signed_number(const char *w) { return (w[0] == '-' || w[0] == '+') && w[1] >= '0' && w[1] <= '9'; }

}  // namespace

// Finds the letter in the specification and reads its kind from the characters after it. If a
// letter is listed twice, the first entry counts.
CvGetOpt::Kind CvGetOpt::kind_of(int letter, bool *known) const {
    *known = false;
    for (size_t i = 0; i < _spec.size(); ++i) {
        char c = _spec[i];
        // Modifiers are stepped over so that they cannot match as letters: with "o:" the word "-:"
        // is an unknown option.
        if (c == ':' || c == '^' || c == '#') continue;
        if (c == '!' && i + 1 < _spec.size() && _spec[i + 1] == '%') {
            ++i;
            continue;
        }
        if (c != letter) continue;
        *known = true;
        if (i + 1 >= _spec.size()) return NONE;
        char m = _spec[i + 1];
        if (m == ':') return VALUE;
        if (m == '^') return LIST;
        if (m == '#') return SIGNED_LIST;
        if (m == '!' && i + 2 < _spec.size() && _spec[i + 2] == '%') return PERCENT_LIST;
        return NONE;
    }
    return NONE;
}

CvGetOpt::CvGetOpt(int argc, char **argv, const char *spec)
    : _spec(spec ? spec : ""), _current(-1), _optopt(0) {
    int i = 1;
    while (i < argc && argv[i]) {
        const char *w = argv[i];
        if (!is_option_word(w)) {
            Item it{'@', 0, false, std::string(), {}, false};
            while (i < argc && argv[i] && !is_option_word(argv[i])) it.words.push_back(argv[i++]);
            _items.push_back(it);
            continue;
        }
        ++i;
        // One turn handles one letter of the group. A value or list uses up the rest of the word
        // and leaves the loop: with "qo:" the word "-qofile" gives q, then o with the value
        // "file".
        for (const char *p = w + 1; *p; ++p) {
            bool known;
            Kind k = kind_of(*p, &known);
            Item it{known ? (unsigned char)*p : '?',
                    known ? 0 : (unsigned char)*p,
                    false,
                    std::string(),
                    {},
                    false};
            if (!known || k == NONE) {
                _items.push_back(it);
                continue;
            }
            const char *rest = p + 1;
            if (k == VALUE) {
                if (*rest) {
                    it.value = rest;
                    it.has_value = true;
                } else if (i < argc && argv[i]) {
                    it.value = argv[i++];
                    it.has_value = true;
                } else {
                    it.missing = true;
                }
                _items.push_back(it);
                break;
            }
            // Lists: the rest of the word is the first word.
            if (*rest) it.words.push_back(rest);
            // A signed word is accepted only as the start of an empty list. With "p#", the words
            // "-p -5 -3" give p the list "-5", and "-3" is then parsed as an option word.
            if (k == SIGNED_LIST && it.words.empty() && i < argc && argv[i] && signed_number(argv[i]))
                it.words.push_back(argv[i++]);
            while (i < argc && argv[i]) {
                const char *v = argv[i];
                if (k == PERCENT_LIST) {
                    if (v[0] != '%') break;
                } else if (is_option_word(v)) {
                    break;
                }
                it.words.push_back(v);
                ++i;
            }
            _items.push_back(it);
            break;
        }
    }
}

// Reads the items without moving the position, so a later next() still starts at the first one.
int CvGetOpt::check_valid_optlist() {
    for (const Item &it : _items) {
        if (it.letter == '?') {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 60, 10, "%1$s: 2512-999 The option -%2$c is not valid.\n",
                     dprintf_command(), it.unknown);
            return -1;
        }
        if (it.missing) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 60, 11,
                     "%1$s: 2512-989 The option -%2$c needs a value.\n", dprintf_command(), it.letter);
            return -1;
        }
    }
    return 0;
}

int CvGetOpt::next() {
    if (_current + 1 >= (int)_items.size()) {
        // Parking the position past the last item makes value() and list() answer null and
        // listsize() 0, and further calls keep answering -1.
        _current = (int)_items.size();
        return -1;
    }
    ++_current;
    _optopt = _items[_current].unknown;
    return _items[_current].letter;
}

const char *CvGetOpt::value() const {
    if (_current < 0 || _current >= (int)_items.size()) return nullptr;
    const Item &it = _items[_current];
    return it.has_value ? it.value.c_str() : nullptr;
}

int CvGetOpt::listsize() const {
    if (_current < 0 || _current >= (int)_items.size()) return 0;
    return (int)_items[_current].words.size();
}

// Builds a fresh copy on every call, so two calls for the same item need two calls of freelist.
char **CvGetOpt::list() const {
    if (_current < 0 || _current >= (int)_items.size()) return nullptr;
    const Item &it = _items[_current];
    if (it.words.empty()) return nullptr;
    char **l = new char *[it.words.size() + 1];
    for (size_t i = 0; i < it.words.size(); ++i) l[i] = strdupx(it.words[i].c_str());
    l[it.words.size()] = nullptr;
    return l;
}

void CvGetOpt::freelist(char **list) {
    if (!list) return;
    for (char **p = list; *p; ++p) delete[] * p;
    delete[] list;
}
