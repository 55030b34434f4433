/*
 * Holds cvq's category table and binds the shared category-list routines to it. A word such as
 * "%st" is looked up by the text after "%"; its row supplies the code that goes into the caller's
 * list and the column to print. Both functions only forward, so the parsing rules live with the
 * shared routines.
 */
#include "commands/lib/CvqCategories.h"

namespace cvq {

// Each code is a separate bit, but not 1 << row: 128 is skipped, so "dc" in the eighth row is 256.
// A new row needs an unused bit and a matching CATEGORY_COUNT. The last width, -6, is a minimum,
// so a long size is padded but never cut.
const CmdCategory kCategories[CATEGORY_COUNT] = {
    {"jn", 1u, {CV_CAT_HEADER("Job Name", 14, 147), 20}},
    {"sn", 2u, {CV_CAT_HEADER("Step Name", 14, 148), 20}},
    {"id", 4u, {CV_CAT_HEADER("Step Id", 14, 149), 24}},
    {"o", 8u, {CV_CAT_HEADER("Owner", 14, 150), 11}},
    {"st", 16u, {CV_CAT_HEADER("ST", 14, 151), 2}},
    {"dq", 32u, {CV_CAT_HEADER("Queue Date", 14, 152), 11}},
    {"dd", 64u, {CV_CAT_HEADER("Disp. Date", 14, 153), 11}},
    {"dc", 256u, {CV_CAT_HEADER("Comp. Date", 14, 154), 11}},
    {"dh", 512u, {CV_CAT_HEADER("Hold Until", 14, 155), 11}},
    {"cc", 1024u, {CV_CAT_HEADER("CC", 14, 156), 3}},
    {"p", 2048u, {CV_CAT_HEADER("PRI", 14, 157), 3}},
    {"is", 4096u, {CV_CAT_HEADER("Im.Size", 14, 158), 11}},
    {"jt", 8192u, {CV_CAT_HEADER("Type", 14, 159), 4}},
    {"nh", 16384u, {CV_CAT_HEADER("NM", 14, 160), 4}},
    {"nw", 32768u, {CV_CAT_HEADER("NW", 14, 161), 4}},
    {"c", 65536u, {CV_CAT_HEADER("Class", 14, 162), 10}},
    {"gl", 131072u, {CV_CAT_HEADER("CV Group", 14, 163), 10}},
    {"gu", 262144u, {CV_CAT_HEADER("Unix Group", 14, 164), 10}},
    {"a", 524288u, {CV_CAT_HEADER("Account", 14, 165), 8}},
    {"h", 1048576u, {CV_CAT_HEADER("Running On", 14, 166), 24}},
    {"R", 2097152u, {CV_CAT_HEADER("Reservation ID", 14, 633), 24}},
    {"X", 4194304u, {CV_CAT_HEADER("Scheduling Cluster", 14, 668), 18}},
    {"Xs", 8388608u, {CV_CAT_HEADER("Submitting Cluster", 14, 669), 18}},
    {"Xk", 16777216u, {CV_CAT_HEADER("User Requested Cluster", 14, 670), 24}},
    {"Xu", 33554432u, {CV_CAT_HEADER("Submitting User", 14, 673), 18}},
    {"Xf", 67108864u, {CV_CAT_HEADER("Sending Cluster", 14, 692), 18}},
    {"fj", 134217728u, {CV_CAT_HEADER("Favored Job", 14, 781), 11}},
    {"VQ", 268435456u, {CV_CAT_HEADER("VQ", 14, 777), 2}},
    {"PT", 536870912u, {CV_CAT_HEADER("PT", 14, 778), 2}},
    {"VB", 1073741824u, {CV_CAT_HEADER("Partition", 14, 779), 16}},
    {"VS", 2147483648u, {CV_CAT_HEADER("Size", 14, 780), -6}},
};

const CmdCategoryTable kCategoryTable = {kCategories, CATEGORY_COUNT};

int CheckUserFormat(const char *word, int *codes, int count, int *code) {
    return ::CheckUserFormat(kCategoryTable, word, codes, count, code);
}

// Entries are stored for bad words too, so codes must have room for all MAX_CATEGORY_CODES
// entries, not just one for each valid category.
int GetUserFormatList(char ***cursor, int *codes, int *count) {
    return ::GetUserFormatList(kCategoryTable, cursor, codes, count, MAX_CATEGORY_CODES);
}

}  // namespace cvq
