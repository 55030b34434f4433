// The negotiator's Vel Quon machine model over the simulated control
// system: building the scheduling model of a machine (base partitions,
// node cards, I/O nodes, switches, cables, the ring orders, shapes, wire
// indices and wirings) and refreshing it in place, as every scheduling pass
// does; and the wiring tables alone, made again on the built model.
//
//   bench_vq_model [XxYxZ] [rounds]      (default 8x8x16, 5 rounds)
//
// Prints, per phase, the best and the mean of the rounds:
//   vq_model build machine=8x8x16 bps=1024 switches=3072 wires=... seconds=<best> mean=<mean>
//   vq_model refresh machine=8x8x16 ... seconds=<best> mean=<mean>
//   vq_model wirings machine=8x8x16 wirings=<entries> seconds=<best> mean=<mean>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cm/vq/cmVq.h"
#include "cvapi/base/Printer.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
    int X = 8, Y = 8, Z = 16;
    if (argc > 1 && sscanf(argv[1], "%dx%dx%d", &X, &Y, &Z) != 3) {
        fprintf(stderr, "usage: %s [XxYxZ] [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // The model's log lines go nowhere.
    Printer::setDefPrinter(new Printer(-1, 0));

    char dir[] = "/tmp/bench_vq_model.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/machine";
    std::ofstream(file) << "machine VQB " << X << "x" << Y << "x" << Z << " 8x8x8 split=1 calllog=0\n";
    char why[1024];
    if (vqsim::open(file.c_str(), why, sizeof why) != 0) {
        fprintf(stderr, "%s\n", why);
        return 1;
    }
    vqsim::install();

    cmVqManager mgr;
    double build_best = 1e9, build_sum = 0, refresh_best = 1e9, refresh_sum = 0, wirings_best = 1e9,
           wirings_sum = 0;
    size_t nbps = 0, nsw = 0, nwires = 0, nwirings = 0;
    for (int r = 0; r < rounds; ++r) {
        cmVqMachine m;
        rm_VQ *h = nullptr;
        if (rm_get_VQ_p(&h) != 0) return 1;
        auto t = std::chrono::steady_clock::now();
        if (mgr.initResources(h, &m, VQ_SETUP_SCHEDULING) != 0) {
            fprintf(stderr, "build failed\n");
            return 1;
        }
        double s = seconds_since(t);
        rm_free_VQ_p(h);
        build_best = std::min(build_best, s);
        build_sum += s;
        nbps = m.bps.size();
        nsw = m.switches.size();
        nwires = m.wires.size();
        // A refresh reads a new snapshot and refreshes in place.
        t = std::chrono::steady_clock::now();
        if (rm_get_VQ_p(&h) != 0 || mgr.updateResources(h, &m, VQ_SETUP_SCHEDULING) != 0) {
            fprintf(stderr, "refresh failed\n");
            return 1;
        }
        rm_free_VQ_p(h);
        s = seconds_since(t);
        refresh_best = std::min(refresh_best, s);
        refresh_sum += s;
        // The wiring tables emptied and made again.
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 3; ++d)
                for (int k = 0; k < vq_side(m.sizeInBPs, d); ++k) {
                    for (cmVqWiring *w : m.sizeToWirings[c][d][k]) delete w;
                    m.sizeToWirings[c][d][k].clear();
                }
        t = std::chrono::steady_clock::now();
        m.computeSizeToWirings();
        s = seconds_since(t);
        wirings_best = std::min(wirings_best, s);
        wirings_sum += s;
        nwirings = 0;
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 3; ++d)
                for (int k = 0; k < vq_side(m.sizeInBPs, d); ++k) nwirings += m.sizeToWirings[c][d][k].size();
    }
    printf(
        "vq_model build machine=%dx%dx%d bps=%zu switches=%zu wires=%zu rounds=%d seconds=%.4f mean=%.4f\n",
        X, Y, Z, nbps, nsw, nwires, rounds, build_best, build_sum / rounds);
    printf(
        "vq_model refresh machine=%dx%dx%d bps=%zu switches=%zu wires=%zu rounds=%d seconds=%.4f mean=%.4f\n",
        X, Y, Z, nbps, nsw, nwires, rounds, refresh_best, refresh_sum / rounds);
    printf("vq_model wirings machine=%dx%dx%d wirings=%zu rounds=%d seconds=%.4f mean=%.4f\n", X, Y, Z,
           nwirings, rounds, wirings_best, wirings_sum / rounds);
    vqsim::close();
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
    return 0;
}
