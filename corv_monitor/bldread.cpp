// The job builder's reader: a job command file (or an NQS script) into the
// step list, keyword by keyword through the setters of the step being
// built, a new step at every "queue" that something follows. A skeleton
// file fills only the shown step. What the window does around a read goes
// through `bld_read_ui`.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corv_monitor/builder.h"
#include "cvapi/api/NlsCheck.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"
#include "cvapi/jcf/JcfReader.h"
#include "cvapi/jcf/Keytab.h"

namespace {

void no_clear() {}
void no_shown(int) {}
void no_ztl() {}
void no_error(const char *) {}

}  // namespace

// The order of the initialisers is the field order of `BuilderReadUi`: clear, shown, ztl_user,
// error. A field added in the middle of that struct has to be added at the same place here.
BuilderReadUi bld_read_ui_none() { return BuilderReadUi{no_clear, no_shown, no_ztl, no_error}; }
BuilderReadUi bld_read_ui = bld_read_ui_none();

// A heap copy of the path of the last file that `read_input_file` read successfully, null until
// then. A failed read leaves the earlier name in place.
char *keep_fileid = nullptr;

// ---------------------------------------------------------------- the keyword index

const JcfKeyword *Ravlin_Keywords[RAVLIN_KEYTAB_SIZE];
// Sized for the whole table, but just the first `Nqs_Keyword_Count` entries are filled, because
// not every keyword has an NQS spelling. Searches and sorts must use the count and not the array
// size. The entries point into `keytab` and own nothing.
const JcfKeyword *Nqs_Keywords[RAVLIN_KEYTAB_SIZE];
int Nqs_Keyword_Count = 0;

// Used for both the sort and the search, so the two agree on the order. The elements are pointers
// to table entries, hence the double indirection. The comparison is case-sensitive.
int build_ravlin_kwd_compare(const void *a, const void *b) {
    return strcmp((*static_cast<const JcfKeyword *const *>(a))->name,
                  (*static_cast<const JcfKeyword *const *>(b))->name);
}

namespace {

// Reads `nqs` without a null test, which holds because `build_keyword_index` puts just the entries
// with an NQS name into the array.
int nqs_compare(const void *a, const void *b) {
    return strcmp((*static_cast<const JcfKeyword *const *>(a))->nqs,
                  (*static_cast<const JcfKeyword *const *>(b))->nqs);
}

// Fills and sorts both pointer arrays on the first call and returns at once on later ones. Without
// the flag a second run would go on appending at `Nqs_Keyword_Count` and could run past the end of
// `Nqs_Keywords`.
void build_keyword_index() {
    static bool built = false;
    if (built) return;
    built = true;
    for (int i = 0; i < RAVLIN_KEYTAB_SIZE; ++i) {
        Ravlin_Keywords[i] = &keytab[i];
        if (keytab[i].nqs) Nqs_Keywords[Nqs_Keyword_Count++] = &keytab[i];
    }
    qsort(Ravlin_Keywords, RAVLIN_KEYTAB_SIZE, sizeof Ravlin_Keywords[0], build_ravlin_kwd_compare);
    qsort(Nqs_Keywords, size_t(Nqs_Keyword_Count), sizeof Nqs_Keywords[0], nqs_compare);
}

}  // namespace

// Looks a keyword up by binary search, among the NQS names when `nqs` is set and among the job
// command file names otherwise. Case matters, so the caller passes the spelling the table uses. A
// null keyword is searched as an empty string.
int build_keyword_code(const char *keyword, int nqs) {
    build_keyword_index();
    // `bsearch` hands its key to the same comparison function as the array elements, so the key
    // has to be a pointer to a pointer to a `JcfKeyword`. The probe carries the word in both name
    // fields and so serves either index.
    JcfKeyword probe{};
    probe.name = probe.nqs = keyword ? keyword : "";
    const JcfKeyword *key = &probe;
    const JcfKeyword *const *hit = static_cast<const JcfKeyword *const *>(
        nqs ? bsearch(&key, Nqs_Keywords, size_t(Nqs_Keyword_Count), sizeof Nqs_Keywords[0], nqs_compare)
            : bsearch(&key, Ravlin_Keywords, RAVLIN_KEYTAB_SIZE, sizeof Ravlin_Keywords[0],
                      build_ravlin_kwd_compare));
    // A word that is not found gives a number 100 past the table size, which `Reader::pair` sends
    // to its default case and reports as unknown.
    return hit ? (*hit)->code : RAVLIN_KEYTAB_SIZE + 100;
}

// ---------------------------------------------------------------- the script lines

int cmdGetScript(const char *path) {
    // A null path and a failed open both return 0 before anything is touched, so the first step
    // keeps the script lines it had.
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) return 0;
    std::vector<std::string> *lines = new std::vector<std::string>;
    while (const char *line = cv_getline(fp)) {
        // Blank lines and lines that start with "#" are dropped; the test looks at the first
        // character alone, so an indented "#" line is kept.
        if (!*line || *line == '#' || *line == '\n') continue;
        lines->push_back(std::string(line) + "\n");
    }
    fclose(fp);
    // The lines belong to the first step whichever step is current, so there has to be one before
    // the assignment below.
    if (!First_Proc) fresh_procs();
    // The step owns its vector: the old one is deleted and the new one handed over. A script with
    // no lines left is stored as null, not as an empty vector, and the vector is then freed here.
    delete First_Proc->script_lines;
    First_Proc->script_lines = lines->empty() ? nullptr : lines;
    if (lines->empty()) delete lines;
    return 1;
}

// ---------------------------------------------------------------- reading

namespace {

// A message already taken from the catalog.
void say(const std::string &text) { xcorv_dprintf(D_ALWAYS | D_NLS, catd, 0, 0, "%s", text.c_str()); }

// The cast matters: `tolower` is undefined for negative values other than EOF, and a plain `char`
// above 127 may be negative.
std::string lowered(const std::string &s) {
    std::string out = s;
    for (char &c : out) c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips blanks and tabs at both ends, but not newlines. A text of nothing but blanks has no first
// character to find and comes back empty, before `e` is used.
std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Replaces an owned C string. An empty or null value is stored as null, so "not set" has one form.
// The old text is freed first, so `v` must not point into the field being replaced.
void store_text(char **field, const char *v) {
    free(*field);
    *field = v && *v ? strdup(v) : nullptr;
}

// With no scheduler type configured this is false for every name. `default_scheduler` and
// `backfill_scheduler` are then both false: total_tasks is accepted, while blocking and
// task_geometry are refused.
bool is_scheduler(const char *name) {
    return config_info.scheduler_type && strcasecmp(config_info.scheduler_type, name) == 0;
}
bool default_scheduler() { return is_scheduler("CV_DEFAULT"); }
bool backfill_scheduler() { return is_scheduler("BACKFILL") || is_scheduler("GANG"); }

// The index of a word among the choices (any case), -1 when none.
int word_index(const std::string &value, std::initializer_list<const char *> words) {
    int i = 0;
    // The position found is often used directly as the setter's code, so the order of the words in
    // a caller's list is part of its meaning and must not be rearranged.
    for (const char *w : words) {
        if (strcasecmp(value.c_str(), w) == 0) return i;
        ++i;
    }
    return -1;
}

// A matching ")" for the "(" at `open`, or npos.
size_t closing_paren(const std::string &s, size_t open) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = open; i < s.size(); ++i) {
        // Parentheses inside double quotes do not count, so a quoted value that contains ")" does
        // not end the group early.
        if (s[i] == '"') quoted = !quoted;
        if (quoted) continue;
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')' && --depth == 0)
            return i;
    }
    return std::string::npos;
}

// The inside of a text that is one parenthesized group, else the text.
std::string unwrapped(const std::string &text) {
    std::string t = trimmed(text);
    // Comparing with the last position keeps "(a) && (b)" whole: the first "(" closes at 2, not at
    // 9, so the outer characters are not a pair. For "(a && b)" they are, and "a && b" is
    // returned. One level is removed per call.
    if (!t.empty() && t[0] == '(' && closing_paren(t, 0) == t.size() - 1)
        return trimmed(t.substr(1, t.size() - 2));
    return t;
}

// The state of one read, made afresh by `build_restore` and fed one statement at a time through
// `pair`. `path` is borrowed and used in messages. `first_step` turns false at the first "queue"
// of a job file and stays true for a skeleton. `queue_pending` is set by `pair` and cleared by the
// loop in `build_restore`.
struct Reader {
    const char *path;
    int defaults;
    bool first_step = true;
    bool total_tasks_seen = false;
    bool queue_pending = false;

    // The step being filled is the global `BuilderProcs`, which `build_restore` moves forward. It
    // is fetched anew for each use, so no pointer to an earlier step is carried over.
    BuilderProc *step() { return BuilderProcs; }

    void not_supported_by_scheduler(const char *keyword) {
        say(bld_cat_text(CV_CAT(33, 234,
                                "2539-155  The %1$s keyword from your input file is not supported by the "
                                "%2$s scheduler.  It is ignored.\n"),
                         keyword, config_info.scheduler_type ? config_info.scheduler_type : ""));
    }

    void unknown(const std::string &keyword) {
        say(bld_cat_text(
            CV_CAT(33, 222, "2539-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n"),
            keyword.c_str(), path));
    }

    // The halves of "node": the node model follows the scheduler and what
    // came before.
    void min_nodes(const std::string &v) {
        // The codes passed to `cmdSetNodeModel` in this struct are 0 under the default scheduler,
        // 1 for nodes or tasks per node, 2 for total tasks, 3 for blocking and 4 for task
        // geometry. A minimum that comes after total_tasks therefore keeps 2 and does not fall
        // back to 1.
        cmdSetMinNode(v.c_str());
        cmdSetNodeModel(default_scheduler() ? 0 : total_tasks_seen ? 2 : 1);
    }
    void max_nodes(const std::string &v) {
        // An upper bound gives model 1 even after total_tasks. So "node = 4,8" following
        // total_tasks goes to 2 for the minimum and ends at 1.
        cmdSetMaxNode(v.c_str());
        cmdSetNodeModel(default_scheduler() ? 0 : 1);
    }

    // `keyword` is there for the message alone, because two keywords lead here and the user should
    // see the one that was written.
    void tasks_per_node(const std::string &v, const char *keyword) {
        if (default_scheduler()) {
            not_supported_by_scheduler(keyword);
            return;
        }
        cmdSetTasksPerNode(v.c_str());
        cmdSetNodeModel(1);
    }

    // A choice of "no" and "yes": 0, 1, or 0 after the message.
    int yes_no(const std::string &v, int set, int number, const char *text) {
        // The index is the answer: "no" is 0 and "yes" is 1. Callers pass `CV_CAT(...)` as one
        // argument, which supplies the last three parameters.
        int i = word_index(v, {"no", "yes"});
        if (i >= 0) return i;
        say(bld_cat_text(set, number, text, v.c_str()));
        return 0;
    }

    // Handles "requirements" (`req` true) and "preferences". The line is parsed,
    // `display_requirements` tells how far the fields can show it, and the result decides between
    // filling the fields, keeping text, or a message. `e` is owned here and freed at the end on
    // each path that got one.
    void requirements(const std::string &v, bool req) {
        // The value is put back behind a left-hand side because `scan` is given a complete
        // assignment.
        EXPR *e = scan(((req ? "requirements = " : "preferences = ") + v).c_str());
        if (!e) {
            if (req)
                say(bld_cat_text(
                    CV_CAT(33, 214, "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n"),
                    path));
            else
                say(bld_cat_text(
                    CV_CAT(33, 217, "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n"),
                    path));
            return;
        }
        // `found_adapter` is a global that the calls below change, so it is zeroed first and
        // copied straight after. The copy is what the tests below rely on, since the global is
        // reset again further down.
        found_adapter = 0;
        int form = display_requirements(e);
        int adapters = found_adapter;
        BuilderProc *p = step();
        bool net_on = p->mpi_network || p->kemu_network;
        // The adapter tests come before the look at `form`: a preference that names an adapter is
        // refused however simple it is, and a requirement with more than one goes to the setter,
        // which reports it.
        if (!req && adapters > 0) {
            say(bld_cat_text(CV_CAT(33, 216,
                                    "2539-137  The \"Preference\" line in %1$s is ignored because Adapter "
                                    "Preferences are not valid.\n"),
                             path));
        } else if (req && adapters > 1) {
            cmdSetRequirement(v.c_str());  // says 2539-136
        } else if (form == 0) {
            // Zeroed again so that the count from the display pass is not added to. After one
            // adapter the count is kept only when `conv_ztl_user` is set, because `build_restore`
            // tests for exactly that pair once all statements are done.
            found_adapter = 0;
            build_parse_requirements(e, req ? 1 : 0, 0);
            if (adapters == 1 && !conv_ztl_user) found_adapter = 0;
        } else if (form == 4) {
            // An adapter in a line that the fields cannot show would compete with a network
            // statement already stored in this step, so the whole line is dropped with a message.
            if (req && adapters == 1 && net_on)
                say(bld_cat_text(CV_CAT(33, 232,
                                        "XEMSG153  The \"Requirements\" line is ignored because there is "
                                        "already a network keyword in the job cmd file.\n")));
            else
                kept_whole(v, req);
        } else if (req) {
            say(bld_cat_text(
                CV_CAT(33, 214, "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n"),
                path));
        } else {
            say(bld_cat_text(
                CV_CAT(33, 217, "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n"),
                path));
        }
        free_expr(e);
    }

    // A line the fields cannot show as a whole. When it is groups joined
    // by "&&" (as the writer joins the parts), the groups the fields can
    // show go to them and the rest is kept as the free text; otherwise the
    // line is kept whole. Either way without the writer's outer "( )".
    void kept_whole(const std::string &v, bool req) {
        std::vector<std::string> groups;
        std::string t = trimmed(v);
        size_t at = 0;
        // Splits the text into its top-level groups. Anything that is not "(...)" or not joined by
        // "&&" empties the list, and the line is then kept whole. In "(a) && (b)" the first group
        // closes at 2.
        while (at < t.size()) {
            size_t close = t[at] == '(' ? closing_paren(t, at) : std::string::npos;
            if (close == std::string::npos) {
                groups.clear();
                break;
            }
            groups.push_back(t.substr(at, close - at + 1));
            std::string rest = trimmed(t.substr(close + 1));
            if (rest.empty()) break;
            if (rest.compare(0, 2, "&&") != 0) {
                groups.clear();
                break;
            }
            rest = trimmed(rest.substr(2));
            // `t` is already trimmed, so `rest` is a tail of it and the difference in length is
            // the position of the next group: for "(a) && (b)", 10 - 3 = 7.
            at = t.size() - rest.size();
        }
        const char *head = req ? "requirements = " : "preferences = ";
        std::string shown, others;
        int kept = 0;
        // With fewer than two groups there is nothing to divide, so the loop runs over an empty
        // list and the text is taken from `v` below.
        for (const std::string &g : groups.size() > 1 ? groups : std::vector<std::string>{}) {
            // Each group is parsed on its own just to see whether the fields can show it. The
            // adapter count is put back afterwards, so this trial leaves no trace in it.
            int saved = found_adapter;
            EXPR *e = scan((head + g).c_str());
            bool showable = e && display_requirements(e) == 0;
            found_adapter = saved;
            if (e) free_expr(e);
            std::string &to = showable ? shown : others;
            to += (to.empty() ? "" : " && ") + g;
            kept += showable ? 0 : 1;
        }
        // A single kept group loses its parentheses. Two or more keep them, since "(a || b) &&
        // (c)" would mean something else without them.
        if (groups.size() <= 1)
            others = unwrapped(v);
        else if (kept == 1)
            others = unwrapped(others);
        // Together, so that a name met in several groups (a set) adds up.
        if (EXPR *e = shown.empty() ? nullptr : scan((head + shown).c_str())) {
            build_parse_requirements(e, req ? 1 : 0, 0);
            free_expr(e);
        }
        // The free text is stored last, after the groups that the fields can show have gone
        // through `build_parse_requirements`.
        if (!others.empty()) (req ? cmdSetRequirement : cmdSetPreference)(others.c_str());
    }

    // The writer's own form: "(Memory >= M)", " && ", " (text)".
    bool writer_vq_requirements(const std::string &v) {
        // Tries to take the value apart without the expression parser. Every `return false` comes
        // before the first setter, so a text in another form leaves the step unchanged and
        // `vq_requirements` can go on to parse it.
        std::string t = trimmed(v);
        std::string memory, rest = t;
        const std::string head = "(Memory >= ";
        // For "(Memory >= 512) && (x)" the head is 11 characters long and the group closes at 14,
        // so the memory is the 3 characters "512" and `rest` becomes "(x)".
        if (t.compare(0, head.size(), head) == 0) {
            size_t close = closing_paren(t, 0);
            if (close == std::string::npos) return false;
            memory = trimmed(t.substr(head.size(), close - head.size()));
            rest = trimmed(t.substr(close + 1));
            if (!rest.empty()) {
                if (rest.compare(0, 2, "&&") != 0) return false;
                rest = trimmed(rest.substr(2));
                // A trailing "&&" with nothing after it is not accepted as this form.
                if (rest.empty()) return false;
            }
        }
        // What remains must be one group from its first to its last character. "(a) && (b)" fails
        // here because its first group ends early.
        if (!rest.empty() && (rest[0] != '(' || closing_paren(rest, 0) != rest.size() - 1)) return false;
        if (memory.empty() && rest.empty()) return false;
        // Both setters are called, with null for the part that is absent, so that a line with just
        // one part also passes on that the other is empty.
        cmdSetVQReqMemory(memory.empty() ? nullptr : memory.c_str());
        cmdSetVQRequirement(rest.empty() ? nullptr : unwrapped(rest).c_str());
        return true;
    }

    // First the writer's form, then the parser. The tokens are checked for names: any name but
    // "memory" makes the line invalid. A lone equality on memory goes to the fields, and other
    // valid expressions are kept as text.
    void vq_requirements(const std::string &v) {
        if (writer_vq_requirements(v)) return;
        EXPR *e = scan(("vq_requirements = " + v).c_str());
        bool invalid = !e, whole = false;
        int memories = 0;
        for (int i = 0; e && !invalid && i < e->ntokens; ++i) {
            const ExprToken &t = e->tokens[i];
            if (t.type == EXPR_END || (t.type == EXPR_OPERATOR && t.op == EXPR_OP_AND)) continue;
            if (t.type == EXPR_NAME) {
                if (lowered(t.text ? t.text : "") != "memory") {
                    invalid = true;
                    break;
                }
                ++memories;
                // The operator is looked for two tokens after the name because the operands stand
                // before it: "Memory == 512" is read as Memory, 512, ==. A second memory term,
                // another operator, or too few tokens all mean that the text has to be kept whole.
                if (memories > 1 || i + 2 >= e->ntokens || e->tokens[i + 2].type != EXPR_OPERATOR ||
                    e->tokens[i + 2].op != EXPR_OP_EQ)
                    whole = true;
                // Together with the loop's own step this passes over the value and the operator,
                // which would otherwise reach the end of the loop body and set `whole`.
                i += 2;
                continue;
            }
            whole = true;
        }
        if (invalid) {
            say(bld_cat_text(CV_CAT(33, 336,
                                    "2539-023  \"Vel Quon Requirements\" line in %1$s is not valid. It is "
                                    "ignored.\n"),
                             path));
        } else if (whole || memories != 1) {
            // A count other than 1 also covers an expression without any memory term, which has
            // nothing for the memory field.
            cmdSetVQRequirement(v.c_str());
        } else {
            build_parse_requirements(e, 2, 0);
        }
        if (e) free_expr(e);
    }

    // The options fall into three groups of alternatives, and the first word met in a group wins.
    // "mcm_mem_req mcm_mem_pref" sets code 0 and reports the second word; the same word given
    // twice is reported too. Words in none of the groups are passed over silently.
    void mcm_options(const std::string &v) {
        struct Group {
            const char *words[3];
            int codes[3];
            std::string first;
        } groups[] = {{{"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none"}, {0, 1, 2}, ""},
                      {{"mcm_sni_req", "mcm_sni_pref", "mcm_sni_none"}, {3, 4, 5}, ""},
                      {{"mcm_distribute", "mcm_accumulate", nullptr}, {6, 7, -1}, ""}};
        size_t i = 0;
        while (i < v.size()) {
            size_t b = v.find_first_not_of(" \t", i);
            if (b == std::string::npos) break;
            size_t e = v.find_first_of(" \t", b);
            std::string word = v.substr(b, e == std::string::npos ? std::string::npos : e - b);
            i = e == std::string::npos ? v.size() : e;
            for (Group &g : groups)
                for (int k = 0; k < 3 && g.words[k]; ++k) {
                    // The last group has two words and a null in third place, which ends the inner
                    // loop before this comparison could read it.
                    if (strcasecmp(word.c_str(), g.words[k]) != 0) continue;
                    if (g.first.empty()) {
                        g.first = word;
                        cmdSetMcm(g.codes[k]);
                    } else {
                        say(bld_cat_text(
                            CV_CAT(33, 316,
                                   "The mcm affinity option %1$s is ignored because it cannot be "
                                   "used with the option %2$s.\n"),
                            word.c_str(), g.first.c_str()));
                    }
                }
        }
    }

    // The keyword may be repeated, each occurrence adding one file to the step. The first goes
    // through the regular setter, later ones are appended to the array here. The references let
    // one body serve input and output.
    void cluster_file(const std::string &v, int output) {
        BuilderProc *p = step();
        int &count = output ? p->cluster_output_count : p->cluster_input_count;
        if (count == 0) {
            (output ? cmdSetClusterOut : cmdSetClusterIn)(v.c_str());
            return;
        }
        int &slots = output ? p->cluster_output_slots : p->cluster_input_slots;
        char **&files = output ? p->cluster_output_files : p->cluster_input_files;
        if (count >= slots) {
            // Grows by 5 slots plus one spare pointer. With 5 slots the new array has 11 pointers;
            // indexes 5 to 10 are nulled and `slots` becomes 10, so a null entry still follows the
            // last usable slot. `realloc` does not clear the new part, hence the loop.
            files = static_cast<char **>(realloc(files, (size_t(slots) + 5 + 1) * sizeof(char *)));
            for (int k = slots; k <= slots + 5; ++k) files[k] = nullptr;
            slots += 5;
            int &global = output ? cluster_outfile_slots : cluster_infile_slots;
            // The global holds the largest slot count reached, so it is raised and not lowered by
            // a step with fewer files.
            if (global < slots) global = slots;
        }
        store_text(&files[count], v.c_str());
        ++count;
        bld_ui.cluster_files_changed(output);
    }

    void pair(int code, const std::string &keyword, const std::string &value);
};

// Hands one statement to the setter for its keyword. `keyword` is the spelling for messages; the
// choice is made by `code` alone. Values out of range are reported here and then either ignored or
// replaced by a default, depending on the keyword.
void Reader::pair(int code, const std::string &keyword, const std::string &value) {
    const std::string &v = value;
    const char *cv = v.c_str();
    BuilderProc *p = step();
    switch (code) {
        case K_EXECUTABLE:
            cmdSetExecutable(cv);
            break;
        case K_ARGUMENTS:
            cmdSetParameters(cv);
            break;
        case K_INPUT:
            cmdSetStdin(cv);
            break;
        case K_OUTPUT:
            cmdSetStdout(cv);
            break;
        case K_ERROR:
            cmdSetStderr(cv);
            break;
        case K_INITIALDIR:
            cmdSetWorkdir(cv);
            break;
        case K_NOTIFY_USER:
            cmdSetNotifyUser(cv);
            break;
        case K_ENVIRONMENT:
            cmdSetEnvironment(cv);
            break;
        case K_SHELL:
            cmdSetShell(cv);
            break;
        case K_CLASS:
            cmdSetClass(cv);
            break;
        case K_IMAGE_SIZE:
            cmdSetImageSize(cv);
            break;
        case K_ACCOUNT_NO:
            cmdSetAccountNo(cv);
            break;
        case K_COMMENT:
            cmdSetComment(cv);
            break;
        case K_STEP_NAME:
            cmdSetStepName(cv);
            break;
        case K_DEPENDENCY:
            cmdSetDependency(cv);
            break;
        case K_CKPT_DIR:
            cmdSetCkptDir(cv);
            break;
        case K_CKPT_FILE:
            cmdSetCkptFile(cv);
            break;
        case K_CKPT_TIME_LIMIT:
            cmdSetCkptLimit(cv);
            break;
        case K_CKPT_EXECUTE_DIR:
            cmdSetCkptExecDir(cv);
            break;
        case K_NUMBER:
            cmdSetNumber(cv);
            break;
        case K_CPU_LIMIT:
            cmdSetCpuLimit(cv);
            break;
        case K_DATA_LIMIT:
            cmdSetDataLimit(cv);
            break;
        case K_CORE_LIMIT:
            cmdSetCoreLimit(cv);
            break;
        case K_FILE_LIMIT:
            cmdSetFileLimit(cv);
            break;
        case K_STACK_LIMIT:
            cmdSetStackLimit(cv);
            break;
        case K_RSS_LIMIT:
            cmdSetRssLimit(cv);
            break;
        case K_AS_LIMIT:
            cmdSetAsLimit(cv);
            break;
        case K_NPROC_LIMIT:
            cmdSetNprocLimit(cv);
            break;
        case K_MEMLOCK_LIMIT:
            cmdSetMemlockLimit(cv);
            break;
        case K_LOCKS_LIMIT:
            cmdSetLocksLimit(cv);
            break;
        case K_NOFILE_LIMIT:
            cmdSetNofileLimit(cv);
            break;
        case K_JOB_CPU_LIMIT:
            cmdSetJobCPULimit(cv);
            break;
        case K_WALL_CLOCK_LIMIT:
            cmdSetWallClockLimit(cv);
            break;
        case K_JOB_NAME:
            // Job name and cluster list belong to the job and not to a step, so they are taken
            // before the first "queue" and skipped without a message after it.
            if (first_step) cmdSetJobName(cv);
            break;
        case K_CLUSTER_LIST:
            if (first_step) cmdSetCluster(cv);
            break;
        case K_NOTIFICATION: {
            int i = word_index(v, {"always", "complete", "error", "never", "start"});
            if (i < 0) {
                say(bld_cat_text(
                    CV_CAT(33, 211, "2539-132  %1$s is not a valid notification option. It is ignored.\n"),
                    cv));
                // An unknown word is reported and "complete" (1) is set, so the setter gets a
                // valid index.
                i = 1;
            }
            cmdSetNotification(i);
            break;
        }
        case K_CHECKPOINT: {
            int i = word_index(v, {"no", "yes", "interval"});
            // The two older words are tested only after the current ones fail, and each is mapped
            // with a message: user_initiated to 1 and system_initiated to 2. Anything else ends as
            // "no", 0.
            if (i < 0 && strcasecmp(cv, "user_initiated") == 0) {
                i = 1;
                say(bld_cat_text(CV_CAT(33, 281, "checkpoint = user_initiated is translated to yes.\n")));
            } else if (i < 0 && strcasecmp(cv, "system_initiated") == 0) {
                i = 2;
                say(bld_cat_text(
                    CV_CAT(33, 282, "checkpoint = system_initiated is translated to interval.\n")));
            } else if (i < 0) {
                say(bld_cat_text(
                    CV_CAT(33, 212, "2539-133  %1$s is not a valid checkpoint option. It is ignored.\n"),
                    cv));
                i = 0;
            }
            cmdSetCheckpoint(i);
            break;
        }
        case K_RESTART:
            cmdSetRestart(
                yes_no(v, CV_CAT(33, 213, "2539-134  %1$s is not a valid Restart option. It is ignored.\n")));
            break;
        case K_RESTART_FROM_CKPT:
            cmdSetRestartCkpt(yes_no(
                v,
                CV_CAT(33, 283, "2539-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n")));
            break;
        case K_RESTART_ON_SAME_NODES:
            cmdSetSameNodes(yes_no(
                v, CV_CAT(33, 284, "2539-197  %1$s is not a valid Same Nodes option. It is ignored.\n")));
            break;
        case K_COSCHEDULE:
            cmdSetCoschedule(yes_no(
                v, CV_CAT(33, 333, "2539-197  %1$s is not a valid coschedule option. It is ignored.\n")));
            break;
        case K_STARTDATE: {
            size_t blank = v.find(' ');
            // Needs two words; a value without a blank sets neither field. The halves may come in
            // either order, and a ":" in the first one marks it as the time.
            if (blank == std::string::npos) break;
            std::string before = v.substr(0, blank), rest = trimmed(v.substr(blank + 1));
            bool time_first = before.find(':') != std::string::npos;
            cmdSetStartDate((time_first ? rest : before).c_str());
            cmdSetStartTime((time_first ? before : rest).c_str());
            break;
        }
        case K_USER_PRIORITY:
            cmdSetPriority(cv);
            break;
        case K_HOLD: {
            // The setter gets the lowered word, although any case is accepted.
            std::string w = lowered(v);
            if (word_index(w, {"user", "system", "usersys"}) >= 0)
                cmdSetHold(w.c_str());
            else
                say(bld_cat_text(CV_CAT(33, 207, "2539-099 Hold, %1$s, is not valid.  It is ignored.\n"),
                                 cv));
            break;
        }
        case K_GROUP:
            // The check against the configured groups gives just a warning, and once per job. The
            // group is set in any case, known or not, for every step that names one. With no group
            // list at all the name counts as unknown.
            if (first_step) {
                bool known = false;
                for (int i = 0; i < builder_info.group_count && builder_info.groups; ++i)
                    if (builder_info.groups[i] && strcmp(builder_info.groups[i], cv) == 0) known = true;
                if (!known)
                    say(bld_cat_text(CV_CAT(33, 303,
                                            "2539-109 %1$s is not a configured %2$s name. Verify the %2$s "
                                            "statement before submitting the job.\n"),
                                     cv, keyword.c_str()));
            }
            cmdSetGroup(cv);
            break;
        case K_REQUIREMENTS:
            requirements(v, true);
            break;
        case K_PREFERENCES:
            requirements(v, false);
            break;
        case K_QUEUE:
            // Does not create the step itself. The flag makes `build_restore` do it when another
            // statement arrives, so a final "queue" adds no empty step. A skeleton read ignores
            // the keyword, as it fills one step.
            if (!defaults) {
                first_step = false;
                queue_pending = true;
            }
            break;
        case K_JOB_TYPE: {
            int i = word_index(v, {"serial", "parallel", "velquon", "mpich"});
            if (i < 0) {
                say(bld_cat_text(
                    CV_CAT(33, 218, "2539-139  %1$s is not a valid job type option. It is ignored.\n"), cv));
                // Leaves the job type as it was, unlike notification or checkpoint, where an
                // unknown word sets a default.
                break;
            }
            if (conv_adapter && (i == 0 || i == 2))
                xcorv_dprintf(D_FULLDEBUG, "job_type=serial, network is ignored\n");
            cmdSetJobType(i);
            break;
        }
        case K_NODE: {
            // "4,8" gives a minimum of 4 and a maximum of 8; "4" alone sets just the minimum,
            // since `substr` with npos takes the whole text.
            size_t comma = v.find(',');
            min_nodes(trimmed(v.substr(0, comma)));
            if (comma != std::string::npos) max_nodes(trimmed(v.substr(comma + 1)));
            break;
        }
        case K_MIN_PROCESSORS:
            min_nodes(v);
            break;
        case K_MAX_PROCESSORS:
            max_nodes(v);
            break;
        case K_PARALLEL_PATH:
            cmdSetParPath(cv);
            break;
        case K_NODE_USAGE:
            cmdSetNodeUsage(lowered(v).c_str());
            break;
        case K_TASKS_PER_NODE:
            tasks_per_node(v, "tasks_per_node");
            break;
        case K_TASKS_PER_MACHINE:
            tasks_per_node(v, keyword.c_str());
            break;
        case K_TOTAL_TASKS:
            if (default_scheduler()) {
                not_supported_by_scheduler("total_tasks");
                break;
            }
            store_text(&p->total_tasks, cv);
            // A step that already has a blocking type keeps its node model. The flag set below
            // lets a later "node" line choose model 2 as well.
            if (p->blocking_type < 1) cmdSetNodeModel(2);
            total_tasks_seen = true;
            break;
        case K_BLOCKING:
            if (!backfill_scheduler()) {
                not_supported_by_scheduler("blocking");
            } else if (!v.empty() && isdigit(static_cast<unsigned char>(v[0]))) {
                cmdSetBlocking(2);
                store_text(&p->blocking, cv);
                cmdSetNodeModel(3);
            } else if (strcasecmp(cv, "unlimited") == 0) {
                cmdSetBlocking(3);
                cmdSetNodeModel(3);
            } else {
                say(bld_cat_text(CV_CAT(33, 260, "2539-180 Blocking, %1$s, is not valid.  It is ignored.\n"),
                                 cv));
            }
            break;
        case K_TASK_GEOMETRY: {
            std::string problem;
            if (!backfill_scheduler()) {
                not_supported_by_scheduler("task_geometry");
            } else if (bld_geometry_problem(cv, &problem) != 0) {
                say(bld_cat_text(
                    CV_CAT(33, 259, "2539-179  task_geometry, %1$s, is not valid.  It is ignored.\n"), cv));
            } else {
                cmdSetTaskGeometry(cv);
                cmdSetNodeModel(4);
            }
            break;
        }
        case K_RESOURCES: {
            std::vector<std::string> values;
            if (builder_info.resource_count == 0)
                say(bld_cat_text(
                    CV_CAT(33, 268,
                           "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n"),
                    cv));
            else if (build_restore_resources(cv, &values) != 0)
                say(bld_cat_text(
                    CV_CAT(33, 263, "2539-183 The resources statement is not valid.  It is ignored.\n")));
            else
                cmdSetResources(cv);
            break;
        }
        case K_NETWORK_MPI_KEMU:
        case K_NETWORK_MPI:
        case K_NETWORK_KEMU:
            if (code == K_NETWORK_MPI_KEMU) cmdSetNetMPI_KEMU(1);
            // A requirement already converted to a network statement takes precedence, and the
            // line from the file is reported and dropped. Otherwise the second argument's kind is
            // 1 for KEMU and 0 for both other keywords.
            if (conv_adapter)
                say(bld_cat_text(
                    CV_CAT(33, 237,
                           "2539-158  The network statement in your input file is ignored because an "
                           "Adapter Requirement was converted to a network statement.\n")));
            else
                build_set_network(code == K_NETWORK_KEMU ? 1 : 0, cv, path,
                                  first_step && bld_network_shown != nullptr);
            break;
        case K_NETWORK_PVM:
            say(bld_cat_text(CV_CAT(26, 148, "%1$s: 2512-618 Corvane %2$s does not support %3$s.\n"), MyName,
                             "1.0.0.0", "PVM3"));
            break;
        case K_LARGE_PAGE: {
            std::string w = lowered(v);
            // The codes do not follow the order of the tests: empty is 0, yes is 1, mandatory is 2
            // and no is 3. An unknown word leaves the field alone.
            if (w.empty())
                cmdSetLargePage(0);
            else if (w == "n" || w == "no")
                cmdSetLargePage(3);
            else if (w == "y" || w == "yes")
                cmdSetLargePage(1);
            else if (w == "m" || w == "mandatory")
                cmdSetLargePage(2);
            else
                say(bld_cat_text(
                    CV_CAT(33, 300, "2539-106 Large Page, %1$s, is not valid.  It is ignored.\n"), cv));
            break;
        }
        case K_BULKXFER:
            cmdSetBulkXfer(cv);
            break;  // says 2539-125 itself
        case K_ENV_COPY:
            cmdSetCopyEnv(cv);
            break;  // says 2539-126 itself
        case K_CLUSTER_INPUT_FILE:
            cluster_file(v, 0);
            break;
        case K_CLUSTER_OUTPUT_FILE:
            cluster_file(v, 1);
            break;
        case K_RSET:
            cmdSetRset(cv);
            break;
        case K_MCM_AFFINITY_OPTIONS:
            mcm_options(v);
            break;
        case K_VQ_SIZE:
        case K_VQ_SHAPE:
        case K_VQ_PARTITION:
            // The kind of request, 1 for size, 2 for shape and 3 for partition, is set before the
            // value that belongs to it.
            cmdSetVQRequest(code == K_VQ_SIZE ? 1 : code == K_VQ_SHAPE ? 2 : 3);
            (code == K_VQ_SIZE ? cmdSetVQSize : code == K_VQ_SHAPE ? cmdSetVQShape : cmdSetVQPartition)(cv);
            break;
        case K_VQ_CONNECTION: {
            int i = word_index(v, {"torus", "mesh", "prefer_torus"});
            if (i < 0)
                say(bld_cat_text(
                    CV_CAT(33, 323, "2539-113 %1$s is not a valid vq_connection option. It is ignored.\n"),
                    cv));
            // Adding 1 turns "not found" (-1) into 0 and the valid words into 1 to 3, so an
            // unknown option still calls the setter, with 0. `K_VQ_ROTATE` works the same way with
            // 1 and 2.
            cmdSetVQConnection(i + 1);
            break;
        }
        case K_VQ_ROTATE: {
            int i = word_index(v, {"true", "false"});
            if (i < 0)
                say(bld_cat_text(
                    CV_CAT(33, 324, "2539-114 %1$s is not a valid vq_rotate option. It is ignored.\n"), cv));
            cmdSetVQRotate(i + 1);
            break;
        }
        case K_VQ_REQUIREMENTS:
            vq_requirements(v);
            break;
        case K_SMT:
            if (word_index(v, {"yes", "no", "as_is"}) >= 0)
                cmdSetSMT(cv);
            else
                say(bld_cat_text(CV_CAT(33, 337, "2539-024 %1$s is not a valid smt option. It is ignored.\n"),
                                 cv));
            break;
        case K_RESERVATION_ID:  // the builder keeps no reservation: passed over
            break;
        default:  // not in the table, or a keyword the builder does not take (vq_partition_type)
            unknown(keyword);
            break;
    }
}

// Reports the lines that are not comments and hold characters the window
// cannot show; their statements are passed over.
std::vector<int> non_ascii_lines(FILE *fp) {
    std::vector<int> lines;
    rewind(fp);
    int n = 0;
    while (const char *line = cv_getline(fp)) {
        // Every line is counted from 1, comments included, because `build_restore` compares these
        // numbers with the `line` of the statements.
        ++n;
        if (ckcommentln(line) || nls_verify_string(MyName, line) <= 0) continue;
        say(bld_cat_text(CV_CAT(33, 238,
                                "2539-159 The input file contains non-ASCII characters,\n %1$s\nThis line "
                                "will be ignored.\n"),
                         line));
        lines.push_back(n);
    }
    // The next pass starts from the top again, so the stream is handed back rewound.
    rewind(fp);
    return lines;
}

}  // namespace

// Reads one file into the builder and returns 1 on success. With `defaults` the values go into the
// current step and the step list is left alone; without it the list is started anew and the script
// lines are read too. The file is parsed completely and closed before the first setter is called.
int build_restore(const char *path, int defaults) {
    build_keyword_index();
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        say(bld_cat_text(
            CV_CAT(33, 210, "2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n"),
            path ? path : "", errno));
        return 0;
    }
    say(bld_cat_text(CV_CAT(33, 116, "Setting Job Builder fields from %1$s.\n"), path));
    // Comes after the successful open, so a file that cannot be opened leaves the present steps
    // untouched.
    if (!defaults) fresh_procs();
    bld_read_ui.clear();
    bld_clear_shown();
    // These globals carry adapter findings from one statement to the next. They have to start at
    // 0, or an earlier file would influence the network handling and the ztl_user test at the end.
    found_adapter = conv_adapter = conv_ztl_user = 0;
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XINFO125 =
        1;

    std::vector<int> skipped = non_ascii_lines(fp);
    const bool nqs = type_of_input_file(fp) == JCF_NQS_FILE;
    // Finding the type reads from the stream, so it is rewound before the real parse.
    rewind(fp);
    std::vector<JcfStatement> pairs;
    int rc = nqs ? read_nqs_file(fp, pairs) : read_ravlin_file(fp, pairs);
    fclose(fp);
    // By now the steps have been renewed and the shown fields cleared, so a parse error, unlike a
    // failed open, does not leave the builder as it was.
    if (rc != 0) return 0;

    Reader r{path, defaults};
    for (const JcfStatement &st : pairs) {
        bool skip = false;
        // Tested before the pending "queue", so a statement that is passed over does not bring a
        // new step into being.
        for (int line : skipped) skip = skip || line == st.line;
        if (skip) continue;
        if (r.queue_pending) {
            r.queue_pending = false;
            ++Total_Num_Steps;
            // The new step is made from the one just finished and linked in directly behind it;
            // its `next` must be set before the old one is overwritten, or the rest of the list
            // would be lost. With "queue", "class", "queue", the class line creates step 2 and the
            // last "queue" creates nothing. Two "queue" lines in a row do give two steps.
            BuilderProc *next = create_next_proc(BuilderProcs);
            next->next = BuilderProcs->next;
            BuilderProcs->next = next;
            BuilderProcs = next;
            ++Step_Num;
        }
        // Job command file keywords come lowered (read_ravlin_file); NQS
        // options are looked up as written. Messages name them as written.
        r.pair(build_keyword_code(st.keyword.c_str(), nqs), st.written.empty() ? st.keyword : st.written,
               st.value);
    }
    if (!defaults) {
        // Back to the first step, so that the window shows it and so that the executable and
        // network handling below apply to it and not to the last step read.
        BuilderProcs = First_Proc;
        Step_Num = 1;
        // The script is read by opening the path a second time. If that fails the result is 0,
        // even though the steps have been filled by then.
        if (!cmdGetScript(path)) {
            say(bld_cat_text(CV_CAT(1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n"),
                             "xcorv", path, long(errno)));
            return 0;
        }
    }
    // An NQS script read without meeting a "queue" is its own executable.
    if (nqs && r.first_step) cmdSetExecutable(path);
    // Decided after all statements, because a network keyword may come later in the file than the
    // requirement. If the step has a network statement, that one wins and the adapter is reported;
    // otherwise the window's hook takes over.
    if (conv_ztl_user && found_adapter == 1) {
        if (BuilderProcs->mpi_network || BuilderProcs->kemu_network)
            say(bld_cat_text(
                CV_CAT(33, 229,
                       "XEMSG150  The Adapter %1$s in the \"Requirements\" line is ignored because "
                       "there is already a network keyword in the job cmd file.\n"),
                "ztl_user"));
        else
            bld_read_ui.ztl_user();
    }
    // Reached only on success; each earlier return leaves the window with `clear` at most.
    bld_read_ui.shown(defaults);
    return 1;
}

// Opens a job file for the user. The name is remembered only after a successful read, and `path`
// cannot be null there, since `build_restore` returns 0 for null. Failure goes to the window's
// error hook in addition to any message already written.
void read_input_file(const char *path) {
    if (build_restore(path, 0)) {
        free(keep_fileid);
        keep_fileid = strdup(path);
        return;
    }
    bld_read_ui.error(
        bld_cat_text(CV_CAT(34, 25, "Error reading input file, %1$s."), path ? path : "").c_str());
}

int bld_read_skeleton() {
    // No skeleton configured is not an error: it returns 0 without a message. A skeleton that is
    // configured but cannot be read is reported, and also gives 0.
    if (!BuilderSkelFile || !*BuilderSkelFile) return 0;
    if (build_restore(BuilderSkelFile, 1)) return 1;
    say(bld_cat_text(CV_CAT(33, 223, "2539-144 Cannot read the default file, %1$s.\n"), BuilderSkelFile));
    return 0;
}
