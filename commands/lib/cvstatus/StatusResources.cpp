// cvstatus's resource listings (see StatusResources.h).
#include "commands/lib/cvstatus/StatusResources.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/ClusterRecord.h"

namespace cvstatus {

namespace {

// Prints the machine resource listing, the module listing and the cluster's floating resources.
// The two machine listings handle one record per call, while the cluster listing collects and
// checks every entry before it prints a table, so a failed read leaves no partial table behind.
// Names carry their state as suffixes: "#" for a machine whose startd is unavailable, "*" for a
// resource not in the cluster's schedule list, and "-" for a cut name. Unless W_option is set, a
// name with its suffixes stays within 30 characters, the starting width of its column.
void print_line(const string &line) { dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.chars()); }

// `name` must have at least `keep` characters; the callers test the length first.
string cut(const char *name, size_t keep, const char *mark) {
    string s(name, keep);
    s += mark;
    return s;
}

struct ClusterRes {
    string name;  // with its marks
    int64_t total = 0;
    int64_t available = 0;
};

}  // namespace

int CmpNoCase(const string &a, const string &b) { return strcasecmp(a.chars(), b.chars()); }

// The mark counts towards the 30 characters. A 34-character name becomes 29 characters plus "-"
// when the startd is available, and 28 plus "-#" when it is not. A name of exactly 30 is kept
// whole in the first case but cut in the second.
string MarkedName(const MACH_STATUS_SHORT *r) {
    const char *name = r && r->name ? r->name : "";
    const size_t len = strlen(name);
    if (r && r->startd_avail) {
        if (flags.W_option || len <= 30) return string(name);
        return cut(name, 29, "-");
    }
    if (flags.W_option || len <= 29) {
        string s(name);
        s += "#";
        return s;
    }
    return cut(name, 28, "-#");
}

void DisplayMCMFormat(const MACH_STATUS_SHORT *r) {
    if (!r) {
        dprintfx(CMD_PLAIN, "Machine               MCM details \n");
        dprintfx(CMD_PLAIN, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(CMD_PLAIN, "%s\n", MarkedName(r).chars());
    dprintfx(CMD_PLAIN, "%s\n", r->mcms ? r->mcms : "");
}

void DisplayMachineResourceFormat(int mode, const MACH_STATUS_SHORT *r) {
    static const int kRows[] = {15, 16};
    switch (mode) {
        case DISPLAY_HEADER:
            StatusTableLine(kRows, 2, false);
            return;
        case DISPLAY_SEPARATOR:
            StatusTableLine(kRows, 2, true);
            return;
        case DISPLAY_MEASURE:
            // Measures the marked name, since "#" can add a character. With W_option names are not
            // cut, so each record must be measured before the header is printed.
            resize_disp_rec(&dispRecs[15], MarkedName(r).chars());
            return;
        default:
            break;
    }
    string name, res;
    print_with_width(name, &dispRecs[15], MarkedName(r).chars(), 0);
    print_with_width(res, &dispRecs[16], r && r->consumable_resources ? r->consumable_resources : "", 0);
    name += " ";
    name += res;
    print_line(name);
}

void ProcessClusterResourceInfo(const CvClusterRecord *cluster) {
    // The old list is destroyed, so no pointer to it may be kept across this call. The new one
    // stays in place after the return, even when the function ends early.
    delete schedule_by_resources_list;
    schedule_by_resources_list = new Vector<string>(0, 5);
    for (int i = 0; cluster && i < cluster->schedule_by_resources.size(); ++i)
        schedule_by_resources_list->insert(cluster->schedule_by_resources[i]);

    auto bad_answer = [] {
        dprintfx(CMD_MSG, 15, 109,
                 "%1$s: 2512-300 Program encountered an error while processing data received from the "
                 "central manager.\n",
                 cmdName);
        set_rc(1);
    };
    std::vector<ClusterRes> entries;
    bool footnote = false;
    void *c = const_cast<CvClusterRecord *>(cluster);
    void *res = nullptr;
    // The first pass asks for the first resource and later passes for the next one; a null
    // resource with a zero return code ends the list.
    for (int code = CV_DATA_CLUSTER_FIRST_FLOATING;; code = CV_DATA_CLUSTER_NEXT_FLOATING) {
        if (cv_get_data(c, code, &res) != 0) {
            bad_answer();
            return;
        }
        if (!res) break;
        char *name = nullptr;
        if (cv_get_data(res, CV_DATA_FLOATING_NAME, &name) != 0 || !name) {
            bad_answer();
            return;
        }
        ClusterRes e;
        const string plain(name);
        // The name handed back belongs to the caller. It is released here, after `plain` has taken
        // its text and before any later error return.
        free(name);
        bool listed = false;
        for (int i = 0; i < schedule_by_resources_list->size() && !listed; ++i)
            listed = CmpNoCase((*schedule_by_resources_list)[i], plain) == 0;
        const size_t len = static_cast<size_t>(plain.length());
        if (!listed) {
            footnote = true;
            // The limit is one lower than for a listed name, because "*" needs room: 29 characters
            // plus "*" make 30, while a name of 30 is cut to 28 plus "-*".
            if (!flags.W_option && len >= 30)
                e.name = cut(plain.chars(), 28, "-*");
            else {
                e.name = plain;
                e.name += "*";
            }
        } else if (!flags.W_option && len >= 31) {
            e.name = cut(plain.chars(), 29, "-");
        } else {
            e.name = plain;
        }
        if (cv_get_data(res, CV_DATA_FLOATING_TOTAL, &e.total) != 0 ||
            cv_get_data(res, CV_DATA_FLOATING_AVAILABLE, &e.available) != 0) {
            bad_answer();
            return;
        }
        entries.push_back(e);
    }
    // Must come before init_default_disp_recs, which reads the flag. One total above
    // 10000000000000 widens both Available and Total from 13 to 20.
    for (const ClusterRes &e : entries)
        if (e.total > 10000000000000LL) flags.F_resource_larger = 1;
    if (entries.empty()) {
        dprintfx(CMD_MSG, 15, 106,
                 "%1$s: No floating consumable resource is defined in this Corvane cluster.\n", cmdName);
        return;
    }
    // Sorts by the printed names, marks included, in byte order, so upper case comes before lower
    // case.
    std::sort(entries.begin(), entries.end(), [](const ClusterRes &a, const ClusterRes &b) {
        return strcmp(a.name.chars(), b.name.chars()) < 0;
    });
    init_default_disp_recs();
    // Needed only with W_option, as cut names already fit the 30 of row 17. It follows the
    // initialisation, which would undo the widening.
    if (flags.W_option)
        for (const ClusterRes &e : entries) resize_disp_rec(&dispRecs[17], e.name.chars());
    static const int kRows[] = {17, 18, 19};
    StatusTableLine(kRows, 3, false);
    StatusTableLine(kRows, 3, true);
    for (const ClusterRes &e : entries) {
        string line, cell, amount;
        print_with_width(cell, &dispRecs[17], e.name.chars(), 0);
        line = cell;
        amount.sprintf("%-llu", static_cast<unsigned long long>(e.available));
        print_with_width(cell, &dispRecs[18], amount.chars(), 0);
        line += " ";
        line += cell;
        amount.sprintf("%-llu", static_cast<unsigned long long>(e.total));
        print_with_width(cell, &dispRecs[19], amount.chars(), 0);
        line += " ";
        line += cell;
        print_line(line);
    }
    if (footnote) {
        NewLine();
        dprintfx(CMD_MSG, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
}

}  // namespace cvstatus
