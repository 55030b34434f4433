// The main cluster's dispatch cycle over scale-across steps: a real main
// negotiator on loopback, 1, 2, 4 or 8 local clusters' central managers
// played over the secure link (each offers one machine now), a fake job
// queue daemon, and 20 idle scale-across steps that no combination of
// offers fits (each wants one node more than the locals have), so every
// cycle distributes, synchronizes and asks for the max sub-step of all 20.
//
//   bench_scale_across_cycle [locals ...]          (default: 1 2 4 8)
//   bench_scale_across_cycle real [locals ...]     (default: 1 2 4 8)
//   bench_scale_across_cycle topdog [locals ...]   (default: 2 4 8)
//
// With "real" the local clusters run real negotiators (one key for the
// set), each with one execution machine reported to it and the
// distributed copies of the 20 steps filed by a played job queue daemon
// once the main cluster sent them; the answers are the meta messages the
// main negotiator's log shows received.
//
// Per cycle, from the timestamps of the main negotiator's log, averaged
// over the measured cycles: the distribution wait (from the cycle's start
// to its synchronization), the synchronization per step, the max sub-step
// exchange per step, the meta scheduler's time per step, and the meta
// messages the main cluster sent and the locals answered.
//
// The top-dog case: 10 steps of one node per local cluster, each local
// busy until its 11th of 16 release deltas (its own, a second apart from
// the other locals'), so every step of every cycle searches the common
// start and becomes a top dog. Per search (from the aid request to its
// outcome): the candidate tests, the exchanges with the locals among them,
// the tests that needed no exchange, and the time.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSetup.h"
#include "tests/pool/MultiClusterPool.h"
#include "tests/pool/ScaleAcrossPeers.h"
#include "tests/support/FakeSchedd.h"

namespace {

const int kSteps = 20;
const int kCycles = 3;

// Milliseconds of the day of a log line's timestamp ("MM/DD hh:mm:ss.mmm");
// -1 for a line without one.
long stamp(const std::string &line) {
    int mo, d, h, m, s, ms;
    if (sscanf(line.c_str(), "%d/%d %d:%d:%d.%d", &mo, &d, &h, &m, &s, &ms) != 6) return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

bool has(const std::string &line, const char *text) { return line.find(text) != std::string::npos; }

struct Figures {
    int cycles = 0;
    double distribution = 0, sync = 0, exchange = 0, meta = 0;  // ms
    int steps = 0;
    int sent = 0, received = 0;
};

// The figures of the whole cycles in `log` after the first `skip` ones.
Figures measure(const std::string &log, int skip) {
    Figures f;
    std::istringstream in(log);
    std::vector<std::string> cycle;
    std::vector<std::vector<std::string>> cycles;
    for (std::string l; std::getline(in, l);) {
        if (has(l, "CV: Enter Hard::do_dispatching()")) {
            if (!cycle.empty()) cycles.push_back(cycle);
            cycle.clear();
        }
        cycle.push_back(l);
    }
    for (size_t c = static_cast<size_t>(skip); c < cycles.size(); ++c) {
        const std::vector<std::string> &lines = cycles[c];
        long start = stamp(lines.front()), sync_from = -1, exchange_from = -1, meta_from = -1;
        bool synced_cycle = false, ended = false;
        for (const std::string &l : lines) {
            const long t = stamp(l);
            if (has(l, "Cycle") && has(l, "End.")) ended = true;
            if (has(l, "SA: MetaOutboundTransaction: sent")) ++f.sent;
            if (has(l, "SA: MetaInboundTransaction: receive")) ++f.received;
            if (t < 0) continue;
            if (has(l, "SA: Synchronize with locals on ")) {
                if (!synced_cycle) {
                    f.distribution += t - start;
                    synced_cycle = true;
                }
                sync_from = t;
            } else if (has(l, "SA: Synchronize: all synchronize responses arrived") && sync_from >= 0) {
                f.sync += t - sync_from;
                sync_from = -1;
            } else if (has(l, "on following local clusters:")) {
                exchange_from = t;
            } else if (has(l, "SA: everything arrived for ") && exchange_from >= 0) {
                f.exchange += t - exchange_from;
                exchange_from = -1;
                meta_from = t;
            } else if ((has(l, "SA: NO SOLUTION IN V0") || has(l, "SA: Solution found for step")) &&
                       meta_from >= 0) {
                f.meta += t - meta_from;
                meta_from = -1;
                ++f.steps;
            }
        }
        if (ended) ++f.cycles;
    }
    return f;
}

struct TopDogFigures {
    int searches = 0, found = 0, probes = 0, exchanges = 0, saved = 0;
    double ms = 0;
};

// The top-dog searches of `log` that ended.
TopDogFigures measure_top_dogs(const std::string &log) {
    TopDogFigures f;
    std::istringstream in(log);
    long from = -1;
    int probes = 0, exchanges = 0, saved = 0;
    for (std::string l; std::getline(in, l);) {
        const long t = stamp(l);
        if (has(l, "SA: Request ScaleAcrossSchedulingAid for ")) {
            from = t;
            probes = exchanges = saved = 0;
        } else if (from < 0) {
            continue;
        } else if (has(l, "SA: proposedStartTimeDelta[0] = ") && has(l, "will")) {
            ++probes;
        } else if (has(l, "SA: active_cluster[0] = ") && !has(l, "will not be checked")) {
            ++exchanges;
        } else if (has(l, "saved one trip!") || has(l, "due to MAIN resource constraints")) {
            ++saved;
        } else if (has(l, "Solution found for top-dog.") ||
                   has(l, "Not enough resources for this step as top-dog.")) {
            ++f.searches;
            f.found += has(l, "Solution found") ? 1 : 0;
            f.probes += probes;
            f.exchanges += exchanges;
            f.saved += saved;
            f.ms += t - from;
            from = -1;
        }
    }
    return f;
}

// The main negotiator with `locals` local clusters (scripted ones, or with
// `real` real negotiators started after it) and `mc`'s configuration: 0
// when every local was marked up.
int start_main(pool::MultiClusterPool &mc, pool::FakeSchedd &fake, int locals,
               const std::vector<std::string> &names, const std::string &extra, const std::string &admin,
               bool real = false) {
    mc.writeConfigs(
        "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 30\nLOCAL_CM_POLLING_INTERVAL = 1\n"
        "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\nSCHEDD_STREAM_PORT = " +
            std::to_string(fake.port) + "\n" + extra,
        "SSL", "", admin);
    pool::Daemon &a = mc.startNegotiator("A");
    if (!mc.waitNegotiator("A")) {
        printf("locals %d: the main negotiator did not start\n", locals);
        return 1;
    }
    for (int i = 1; real && i <= locals; ++i) {
        const std::string &n = names[static_cast<size_t>(i)];
        mc.startNegotiator(n);
        if (!mc.waitNegotiator(n)) {
            printf("locals %d: the negotiator of %s did not start\n", locals, n.c_str());
            return 1;
        }
    }
    for (int i = 1; i <= locals; ++i)
        if (!pool::Pool::waitLog(a, "Cluster " + names[static_cast<size_t>(i)] + " is marked UP.", 60000)) {
            printf("locals %d: %s was not marked up\n", locals, names[static_cast<size_t>(i)].c_str());
            const std::string text = pool::read_file(a.log);
            printf("%s\n", text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
            return 1;
        }
    return 0;
}

// Reports `steps` jobs of `nodes` nodes and has every local acknowledge
// them (a scripted one at once, a real one through the copy its job queue
// daemon files on `copies`): 0 when all were distributed.
int report_steps(pool::MultiClusterPool &mc, pool::FakeSchedd &fake, MachineQueue *&queue,
                 std::vector<std::unique_ptr<pool::ScriptedLocal>> &peers, int locals, int steps, int nodes,
                 const std::vector<MachineQueue *> &copies = {}) {
    for (int j = 1; j <= steps; ++j) pool::report_job(mc, queue, "localhost." + std::to_string(j), {}, nodes);
    for (int j = 1; j <= steps; ++j) {
        const std::string id = "localhost." + std::to_string(j);
        if (!fake.waitOrder(173, id)) {
            printf("locals %d: job %s was not distributed\n", locals, id.c_str());
            return 1;
        }
        for (auto &p : peers) p->arrived(id + ".0");
        for (MachineQueue *q : copies)
            q->enQueue(new pool::JobNewOut(
                pool::job_new_body(id, {{id + ".0", nodes, nodes, 600, "batch",
                                         StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED_COPY}}),
                std::make_shared<pool::Reply>()));
    }
    return 0;
}

// Each real local's one execution machine (a starter of class batch,
// reported from 127.0.0.<100 + i>) and the queue of its job queue daemon's
// JobNew: 0 when every local grouped its machine.
int prepare_real_locals(pool::MultiClusterPool &mc, int locals, const std::vector<std::string> &names,
                        std::vector<MachineQueue *> &copies) {
    for (int i = 1; i <= locals; ++i) {
        const std::string &n = names[static_cast<size_t>(i)];
        const std::string from = "127.0.0." + std::to_string(100 + i);
        const std::string machine = pool::peer_name(from.c_str());
        if (!pool::report_from(from.c_str(), mc.pool(n).port("NEGOTIATOR_COLLECTOR_PORT"),
                               pool::startd_body(machine, pool::Report(), 1),
                               mc.cluster(n).address.c_str()) ||
            !pool::Pool::waitLog(mc.negotiator(n), "add machine, [\"" + machine + "\":S] to", 30000)) {
            printf("locals %d: %s did not take its machine\n", locals, n.c_str());
            return 1;
        }
        MachineQueue *q = new MachineStreamQueue(nullptr, mc.pool(n).port("NEGOTIATOR_STREAM_PORT"));
        q->setHost(mc.cluster(n).address.c_str());
        copies.push_back(q);
    }
    return 0;
}

int run_top_dog(int locals) {
    const int steps = 10, releases = 16, busy = 10;
    std::vector<std::string> names = {"A"};
    for (int i = 1; i <= locals; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
    pool::MultiClusterPool mc(names, 61);
    if (!mc.ready()) {
        printf("top dog, locals %d: skipped: %s\n", locals, mc.why().c_str());
        return 0;
    }
    mc.authorizeAll();
    pool::FakeSchedd fake;
    std::vector<std::unique_ptr<pool::ScriptedLocal>> peers;
    for (int i = 1; i <= locals; ++i) {
        peers.emplace_back(new pool::ScriptedLocal(mc, names[static_cast<size_t>(i)], 1));
        pool::ScriptedLocal::Future f;
        for (int k = 1; k <= releases; ++k) f.releases.push_back(60 * k + i);
        f.free_at = f.releases[busy];
        peers.back()->setFuture(f);
    }
    if (start_main(mc, fake, locals, names, "MAX_TOP_DOGS = 100\n",
                   "batch: type = class\n    max_top_dogs = 100\n"))
        return 1;
    MachineQueue *queue = nullptr;
    if (report_steps(mc, fake, queue, peers, locals, steps, locals)) {
        pool::close_queue(queue);
        return 1;
    }
    pool::Daemon &a = mc.negotiator("A");
    const size_t from = pool::Pool::logSize(a);
    TopDogFigures f;
    for (int waited = 0; waited < 600 && f.searches < 3 * steps; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f = measure_top_dogs(pool::read_file(a.log).substr(from));
    }
    pool::close_queue(queue);
    if (f.searches == 0) {
        printf("top dog, locals %d: no search measured\n", locals);
        return 1;
    }
    const double n = f.searches;
    printf(
        "top dog, locals %d, %d release deltas each: %d searches (%d found): candidate tests %.2f/search, "
        "exchanges %.2f/search, tests without exchange %.2f/search (%d in all), time %.2f ms/search\n",
        locals, releases, f.searches, f.found, f.probes / n, f.exchanges / n, f.saved / n, f.saved, f.ms / n);
    fflush(stdout);
    return 0;
}

int run(int locals, bool real) {
    std::vector<std::string> names = {"A"};
    for (int i = 1; i <= locals; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
    pool::MultiClusterPool mc(names, 61);
    if (!mc.ready()) {
        printf("locals %d: skipped: %s\n", locals, mc.why().c_str());
        return 0;
    }
    mc.authorizeAll();
    if (real) mc.shareKeyAndDaemonPorts();
    pool::FakeSchedd fake;
    std::vector<std::unique_ptr<pool::ScriptedLocal>> peers;
    for (int i = 1; !real && i <= locals; ++i)
        peers.emplace_back(new pool::ScriptedLocal(mc, names[static_cast<size_t>(i)], 1));
    std::vector<MachineQueue *> copies;
    auto close_all = [&](MachineQueue *&queue) {
        pool::close_queue(queue);
        for (MachineQueue *&q : copies) pool::close_queue(q);
    };
    MachineQueue *queue = nullptr;
    if (start_main(mc, fake, locals, names, "", "batch: type = class\n", real)) return 1;
    setenv("CV_MUNGE_SOCKET", mc.mungeSocket("A").c_str(), 1);
    if (real && prepare_real_locals(mc, locals, names, copies)) {
        close_all(queue);
        return 1;
    }
    pool::Daemon &a = mc.negotiator("A");
    if (report_steps(mc, fake, queue, peers, locals, kSteps, locals + 1, copies)) {
        close_all(queue);
        return 1;
    }
    // The cycles from the first one after every report arrived.
    const size_t from = pool::Pool::logSize(a);
    if (!pool::Pool::waitLog(a, "CV: Enter Hard::do_dispatching()", 30000, from)) {
        printf("locals %d: no cycle\n", locals);
        pool::close_queue(queue);
        return 1;
    }
    int answered0 = 0;
    for (auto &p : peers) answered0 += p->answered();
    Figures f;
    for (int waited = 0; waited < 600 && f.cycles < kCycles; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f = measure(pool::read_file(a.log).substr(from), 1);
    }
    int answered = -answered0;
    for (auto &p : peers) answered += p->answered();
    if (real) answered = f.received;
    close_all(queue);
    if (f.cycles == 0 || f.steps == 0) {
        printf("locals %d: no whole cycle measured\n", locals);
        return 1;
    }
    const double c = f.cycles, s = f.steps;
    printf(
        "%slocals %d: %d cycles, %d steps: distribution wait %.1f ms/cycle, synchronization %.2f ms/step, "
        "max sub-step exchange %.2f ms/step, meta scheduler %.3f ms/step, messages sent %.0f/cycle, answers "
        "%.0f/cycle\n",
        real ? "real " : "", locals, f.cycles, f.steps, f.distribution / c, f.sync / s, f.exchange / s,
        f.meta / s, f.sent / c, answered / c);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> counts;
    const bool top_dog = argc > 1 && std::string(argv[1]) == "topdog";
    const bool real = argc > 1 && std::string(argv[1]) == "real";
    for (int i = top_dog || real ? 2 : 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = top_dog ? std::vector<int>{2, 4, 8} : std::vector<int>{1, 2, 4, 8};
    bench::print_load("before");
    int rc = 0;
    for (int n : counts) {
        if (n < 1 || n > 8) {
            fprintf(stderr, "bench_scale_across_cycle: a count of local clusters is 1 to 8\n");
            return 2;
        }
        rc |= top_dog ? run_top_dog(n) : run(n, real);
    }
    bench::print_load("after");
    return rc;
}
