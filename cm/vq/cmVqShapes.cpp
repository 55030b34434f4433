// Partition shapes (see cmVq.h): every box of base partitions of each
// volume, the orientations of a shape that fit the machine, and their
// order of preference.
#include <algorithm>
#include <cstdio>

#include "cm/vq/cmVq.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/base/dprintf.h"

// Maps each volume to the boxes that have it, expands a shape into the orientations that fit, and
// ranks those. Table shapes keep their sides ascending, so a box is listed once and its rotations
// are left to addValidRotationsOf. A volume with no box takes the next larger volume's list: on a
// 2x2x2 machine, 3 gets 1x2x2 and 5 to 7 get 2x2x2.
void cmVqMachine::computeSizeToShapes() {
    if (!sizeToShapes) return;
    int s[3] = {sizeInBPs.x(), sizeInBPs.y(), sizeInBPs.z()};
    std::sort(s, s + 3);
    for (int a = 1; a <= s[0]; ++a)
        for (int b = a; b <= s[1]; ++b)
            for (int c = b; c <= s[2]; ++c) sizeToShapes[a * b * c].push_back(VqShape(a, b, c));
    // Runs downward so that slot v + 1 is already filled when slot v copies it.
    for (int v = bpCount() - 1; v >= 0; --v)
        if (sizeToShapes[v].empty()) sizeToShapes[v] = sizeToShapes[v + 1];
}

void cmVqMachine::addValidRotationsOf(const VqShape &shape, std::vector<VqShape> &out) {
    const int s[3] = {shape.x, shape.y, shape.z};
    for (int i = 0; i < 6; ++i) {
        // The indices step through all six axis orders: 012, 021, 120, 102, 201, 210.
        VqShape o(s[i / 2], s[(i - i / 2 + 1) % 3], s[(i / 2 + (i + 1) % 2 + 1) % 3]);
        if (std::find(out.begin(), out.end(), o) != out.end()) continue;
        if (o.x > sizeInBPs.x() || o.y > sizeInBPs.y() || o.z > sizeInBPs.z()) {
            char text[160];
            snprintf(text, sizeof text, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", o.x, o.y, o.z,
                     sizeInBPs.x(), sizeInBPs.y(), sizeInBPs.z());
            dprintfx(D_FULLDEBUG, "VQ: addValidRotationsOf: %s", text);
            SchedulingReasons::addReason(string(text));
            continue;
        }
        out.push_back(o);
    }
}

int cmVqMachine::rotationScore(const VqShape &s) const {
    int score = 0;
    // Spanning y or z dominates: on 4x4x2, 1x4x2 scores 20005992 but 4x2x1 only 1002992.
    if (s.y == sizeInBPs.y()) score += 10000000;
    if (s.z == sizeInBPs.z()) score += 10000000;
    if (s.y == 1) score += 1000000;
    if (s.z == 1) score += 1000000;
    score += 1000 * (s.y + s.z);
    score -= s.x * s.y * s.z;
    return score;
}

void cmVqMachine::sortShapesByRotationPreference(std::vector<VqShape> &shapes) {
    if (shapes.empty()) return;
    // Equal scores keep their incoming order.
    std::stable_sort(shapes.begin(), shapes.end(), [this](const VqShape &a, const VqShape &b) {
        return rotationScore(a) > rotationScore(b);
    });
}
