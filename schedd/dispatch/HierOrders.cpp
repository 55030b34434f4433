// Hierarchical orders to the execution daemons of a step: the start order,
// job commands, the master port, and what a failed branch of the tree does
// to the step (the payloads' reportFailure).
//
// Each message is sent by a "HierarchicalCommunique::rootSend" thread of
// its own, which owns it; the daemon keeps no pointer to it afterwards. A
// daemon object that does not serve (it never ran startThreads, as in a
// test that drives it in process) logs the order and sends nothing.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "cvapi/api/Formatters.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/dispatch/JobStart.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Used for log text only: a zero time, which the job command code also treats as "no dispatch time
// given", prints as UNKNOWN instead of as a date in 1970.
string time_text(int64_t t) { return t == 0 ? string("UNKNOWN") : NLS_Time_r(static_cast<time_t>(t)); }

// Starts the thread that sends the message (which then owns it).
void start_root_send(HierarchicalCommunique *m, const char *fn) {
    // Takes ownership of the message in every case: it is deleted here when the daemon is not
    // serving or no thread can be started, and otherwise belongs to the thread. Callers must
    // finish filling it in, and read back what they want to log, before this call, and must not
    // touch it afterwards.
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !d->serving) {
        delete m;
        return;
    }
    // From a successful start on, the new thread may already have finished with the message, so
    // the code below uses only the function name and the thread count.
    int rc = Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSend, m, 0,
                           "HierarchicalCommunique::rootSend");
    // A negative result is a negated errno value, hence strerror(-rc). No thread took the message
    // in this case, so it is still ours to delete. The callers are not told: the function returns
    // nothing.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 Thread::running_count(), strerror(-rc));
        delete m;
    } else if (dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", fn,
                 Thread::running_count());
    }
}

// The name the execution daemons reach this daemon by.
string local_name() {
    // Falls back to the host name of the system when there is no daemon object or its own machine
    // has not been set yet.
    LmDaemon *d = LmDaemon::theLmDaemon;
    return d && d->localMachine ? d->localMachine->name() : cv_local_hostname();
}

// The machine's index in the step's machine array, or -1.
int machine_index(ScheddStep *step, const string &machine) {
    // Linear search by exact name. The failure reports use it both to get the index other calls
    // expect and to drop machines that do not belong to the step.
    for (int i = 0; i < step->machineCount(); ++i)
        if (step->machines[size_t(i)] == machine) return i;
    return -1;
}

}  // namespace

// ---- the start order -------------------------------------------------------------

void LmDaemon::hierarchicalJobStart(ScheddStep *step, LmStep *st, const std::vector<string> &destinations,
                                    int first, const string *cluster) {
    static const char *const fn =
        "void LmDaemon::hierarchicalJobStart(ScheddStep*, LmStep*, Vector<String>&, Boolean, CvMCluster*)";
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 1);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             step->stepId.chars());
    // Recorded before the send thread starts, so the step already carries the number of this
    // message by the time anything can come back for it.
    step->hicNumber = m->messageNumber();
    // A fan-out of zero or less on the step means none was chosen, and the message keeps the one
    // it was constructed with.
    if (st->hierFanOut > 0) m->fanout(st->hierFanOut);
    m->destination(destinations);
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        for (const string &name : destinations)
            dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                     name.chars(), step->stepId.chars());
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn,
             step->stepId.chars());
    ScheddJobStartOrder *order = new ScheddJobStartOrder(first);
    // setStep takes a reference on the job, which keeps the job and its steps available to the
    // sending thread after this function has returned.
    order->setStep(st);
    order->setJob(st->job());
    order->setStepId(step->stepId);
    // A null cluster leaves the order's cluster name empty, and encode then adds no scale-across
    // buffers.
    if (cluster) order->cluster = *cluster;
    dprintfx(D_HIERARCHICAL,
             "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n", fn,
             step->stepId.chars());
    m->data(order);
    m->originator(local_name());
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn,
             m->originator().chars(), step->stepId.chars());
    start_root_send(m, fn);
}

// Gives back the job reference taken by setStep. The job is reached through the step, so the step
// pointer is cleared only after the release.
ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (_step && _step->job()) _step->job()->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
    _step = nullptr;
}

// Has the plain function signature that the JobStartOrder::_allocFcn hook needs; installed by
// schedd_install_hier_payloads.
JobStartOrder *ScheddJobStartOrder::allocScheddJobStartOrder(int first) {
    return new ScheddJobStartOrder(first);
}

// The new job's reference is taken before the old one is released. If both steps belong to the
// same job, the count goes up and then down and never passes through zero, which could otherwise
// free the job in between. A null step just drops the old reference.
void ScheddJobStartOrder::setStep(LmStep *step) {
    if (step && step->job()) step->job()->get_ref("void ScheddJobStartOrder::setStep(LmStep*)");
    if (_step && _step->job()) _step->job()->rel_ref("void ScheddJobStartOrder::setStep(LmStep*)");
    _step = step;
}

namespace {

// The memory stream a start order is encoded on: each step of the job is
// written under a shared hold of its own lock, taken only while that step
// is written, so that the encoding never holds one step while it waits for
// another (a step's lock may be held by a writer waiting for the disk, and
// the start of the next step waits for its own lock).
class StartOrderStream : public CvMemStream, public JobStepWriter {
  public:
    // The route flag comes from the real stream, so that what is routed into memory has the same
    // form as if it were routed there directly.
    explicit StartOrderStream(unsigned route_flag) {
        set_route_flag(route_flag);
        encode();
    }
    int writeStep(CvStream &s, int spec, Step *step) override {
        // The specification is written before the lock is taken, so a failure here can return
        // without an unlock.
        if (!Context::route_spec(s, spec)) return 0;
        CV_STEP_READ_LOCK(step);
        // The result is kept in a local so that the lock is released whether or not the step could
        // be routed.
        const int ok = step->route(s);
        CV_STEP_UNLOCK(step);
        return ok;
    }
};

}  // namespace

// The order carries the whole job, and another of its steps may be started
// or requeued meanwhile (its nodes replaced): every step is read under its
// own lock, one step at a time. The order for one cluster of a
// scale-across step then carries the job map and the credential map that
// cluster's central manager sent for the step (SendJobMap), so that the
// cluster's machines run the job as that cluster knows it.
int ScheddJobStartOrder::encode(CvStream &s) {
    static const char *const fn = "virtual int ScheddJobStartOrder::encode(CvStream&)";
    // The order is first built in memory and copied to the real stream at the very end. No step
    // lock taken here is therefore held while the real stream is written, and an encoding that
    // fails part way puts nothing on that stream. Route flag and peer version are copied over
    // because the routing code may depend on them.
    StartOrderStream ms(s.route_flag());
    ms.set_peer_version(s.peer_version());
    Job *job = _step ? _step->job() : nullptr;
    // A step without its job is read under its lock whole.
    if (!job && _step) CV_STEP_READ_LOCK(_step);
    // The base class writes the order; the steps of the job go through
    // StartOrderStream::writeStep, which does the locking one step at a time. Holding this step's
    // lock around the call when there is a job would defeat that.
    int ok = JobStartOrder::encode(ms);
    if (!job && _step) CV_STEP_UNLOCK(_step);
    if (ok && _step && !cluster.empty()) {
        // The lock is taken again for the buffers, since the cluster attribute and the two blocks
        // it points to belong to the step. They are used only up to the unlock below, by which
        // time their bytes have been copied into the memory stream.
        CV_STEP_READ_LOCK(_step);
        LmStep::ClusterCursor cc = nullptr;
        LmClusterAttribute *attr = nullptr;
        // The attribute stays null when the step is not a scale-across step or does not know the
        // named cluster. The order then goes out without buffers, which is not treated as an
        // error.
        if ((_step->stepVars()->_flags & LmStep::SCALE_ACROSS) && _step->stepCluster(cluster, cc))
            attr = _step->clusterAttribute(cc);
        if (attr) {
            dprintfx(D_TESSEL, "%s: Routing buffers for scale across step %s.\n", fn, stepId().chars());
            const struct {
                CV_Specification spec;
                datum *block;
            } buffers[] = {{CV_JOB_START_ORDER_BUFFER, attr->jobMap},
                           {CV_JOB_START_ORDER_BUFFER_2, attr->credentialMap}};
            for (const auto &b : buffers) {
                // A block that was not received is left out together with its specification, so
                // the receiver sees one buffer, both or neither. For example, with a job map and
                // no credential map, only CV_JOB_START_ORDER_BUFFER is written.
                if (!b.block) continue;
                dprintfx(D_TESSEL, "%s: Routing %s for scale across step %s.\n", fn,
                         specification_to_string(b.spec), stepId().chars());
                // The earlier result is kept in the chain, so a success with the second buffer
                // cannot hide a failure with the first.
                ok = route_spec(ms, b.spec) && ms.route(*b.block) && ok;
            }
        }
        CV_STEP_UNLOCK(_step);
    }
    if (!ok) return 0;
    // An empty encoding counts as success and writes nothing. Otherwise the bytes are copied as
    // they are, without a length in front, so the receiver reads them as if the order had been
    // routed directly.
    return ms.size() == 0 || s.route_bytes(const_cast<char *>(ms.data()), static_cast<unsigned>(ms.size()));
}

// An order that comes back with a failure report may carry the buffers:
// they are read and dropped (the daemon never delivers an order).
int ScheddJobStartOrder::decode(CV_Specification spec, CvStream &s) {
    // Everything except the two buffers is left to the base class.
    if (spec != CV_JOB_START_ORDER_BUFFER && spec != CV_JOB_START_ORDER_BUFFER_2)
        return JobStartOrder::decode(spec, s);
    // Starting from a null pointer lets the route call supply the storage, and makes the delete
    // harmless if nothing was allocated. The buffer has to be read even though it is dropped,
    // because the stream must be positioned at the next item.
    datum block{nullptr, 0};
    const int ok = s.route(block);
    delete[] block.dptr;
    return ok;
}

// Works through the failed machines in two passes. The first, under the step's lock, requeues
// every machine whose code has HIC_ABOVE_FAILED. The second, with the lock released, rejects the
// step for the first machine that failed without that bit. Say A has the bit and B and C do not: A
// is requeued, B causes the rejection, and C is not looked at.
void ScheddJobStartOrder::reportFailure() {
    static const char *const tag = "HierarchicalJobStartFailed";
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(stepId(), tag) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId().chars());
        return;
    }
    if (!step->step) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId().chars());
        // findStep took a reference under this tag, so every way out after a successful lookup has
        // to release it.
        step->rel_stepRef(tag);
        return;
    }
    string machine;
    int code = 0;
    step->Lock(tag);
    for (int i = 0; getErrorMachine(i, machine, code); ++i) {
        const int index = machine_index(step, machine);
        if (index < 0) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", machine.chars());
            continue;
        }
        if (code & HIC_ABOVE_FAILED) step->requeueStep(index, Status::IDLE);
    }
    // forceReject below is called without this hold of the lock, which is why the rejection is not
    // part of the first loop.
    step->UnLock(tag);
    for (int i = 0; getErrorMachine(i, machine, code); ++i) {
        // Unknown machines were already logged in the first pass and are skipped silently here.
        if (machine_index(step, machine) < 0 || (code & HIC_ABOVE_FAILED)) continue;
        string error;
        hicErrorString(code, error);
        dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
                 stepId().chars(), error.chars(), machine.chars());
        string reason;
        reason.sprintf("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", error.chars(),
                       stepId().chars(), machine.chars());
        d->forceReject(step, machine, reason);
        // One rejection covers the whole step, so further failed machines would only repeat it.
        break;
    }
    step->rel_stepRef(tag);
}

// ---- job commands ----------------------------------------------------------------

void LmDaemon::sendHierJobCmd(const string &stepId, int code, const std::vector<string> &startds, long time,
                              const std::vector<string> *notOrdered) {
    static const char *const fn =
        "void LmDaemon::sendHierJobCmd(String&, int, Vector<String>&, Vector<String>*, time_t)";
    dprintfx(D_SCHEDD, "sendHierJobCmd: transaction %d for step %s to %d execution daemons.\n", code,
             stepId.chars(), static_cast<int>(startds.size()));
    // A cluster of a scale-across step that holds none of its machines has
    // an empty fan-out: nothing to send there.
    if (startds.empty()) return;
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        string list;
        for (size_t i = 0; i < startds.size(); ++i) {
            string one;
            one.sprintf("[%d] %s ", static_cast<int>(i), startds[i].chars());
            list += one;
        }
        dprintfx(D_HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list "
                 "= \" %s\"\n",
                 fn, transaction_name(code), stepId.chars(), list.chars());
    }
    m->destination(startds);
    // The other overload adds the payload and the originator and hands the message to its thread;
    // m must not be used after this call.
    sendHierJobCmd(m, stepId, code, notOrdered, time);
}

void LmDaemon::sendHierJobCmd(HierarchicalCommunique *m, const string &stepId, int code,
                              const std::vector<string> *notOrdered, long time, int verifyAgain) {
    static const char *const fn =
        "void LmDaemon::sendHierJobCmd(HierarchicalCommunique*, String&, int, Vector<String>*, time_t)";
    // The destinations must already be set on the message by the caller. From here on the message
    // belongs to start_root_send, also when nothing is sent.
    ScheddJobCmd *cmd = static_cast<ScheddJobCmd *>(ScheddJobCmd::allocScheddJobCmd());
    cmd->set(stepId, code, time);
    // Travels with the command so that reportFailure knows how many repeats a verify has already
    // had and can choose the next delay.
    cmd->verifyAgain = verifyAgain;
    if (notOrdered && !notOrdered->empty()) cmd->setNotOrdered(*notOrdered);
    dprintfx(D_HIERARCHICAL,
             "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.chars());
    m->data(cmd);
    m->originator(local_name());
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, m->originator().chars(),
             stepId.chars());
    start_root_send(m, fn);
}

// Returned as the base type because HierJobCmd::_allocFcn requires it; the sending code in this
// file casts it back.
HierJobCmd *ScheddJobCmd::allocScheddJobCmd() { return new ScheddJobCmd(); }

// ---- a verify that reached no execution daemon ---------------------------------------
//
// The daemon was down or not listening yet (as just after a restart): the
// step's stored state is all this daemon knows, and nothing else would ask
// again, so the verify goes to that machine again later: after 5 seconds,
// then twice as long each time up to a minute, for as long as the step is
// at the same dispatch, in a state that is verified, and the machine's
// status is still open.

namespace {

// Holds copies, not pointers, because the thread wakes seconds later, when the failed command is
// gone and the step may be too. `again` is the number of repeats so far, and a zero time stands
// for any dispatch.
struct VerifyAgain {
    string stepId, machine;
    int64_t time;
    int again;
};

// Owns its argument and deletes it at the end. It handles one repeat only: if that send also
// reaches nobody, ScheddJobCmd::reportFailure starts a new thread with the higher count.
void verify_again_thread(void *p) {
    static const char *const tag = "verifyAgainThread";
    VerifyAgain *a = static_cast<VerifyAgain *>(p);
    // The delays for counts 0 to 3 are 5, 10, 20 and 40 seconds. Count 4 gives 80 seconds, which
    // the minimum cuts to 60. The count itself keeps growing, so capping the shift at 4 keeps 5000
    // << shift from overflowing after many repeats.
    const int shift = a->again < 4 ? a->again : 4;
    const int ms = std::min(60000, 5000 << shift);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    LmDaemon *d = LmDaemon::theLmDaemon;
    // The step is looked up afresh after the sleep. If it is gone, or the daemon no longer serves,
    // nothing is sent and the repeats end here.
    ScheddStep *step = d && d->serving ? d->findStep(a->stepId, tag) : nullptr;
    if (step) {
        step->Lock(tag);
        LmStep *st = step->step;
        Status *s = st ? st->machineStatus(a->machine.chars()) : nullptr;
        // Everything is checked again under the lock, since the step may have moved on during the
        // sleep. A different dispatch time means that it was started anew, and an answer about the
        // old dispatch would be of no use. A machine status that is IDLE, COMPLETED or REMOVED has
        // nothing left to verify.
        if (st && s && (a->time == 0 || a->time == st->dispatch_time()) &&
            LmDaemon::verifiedState(st->state()) && s->state() != Status::IDLE &&
            s->state() != Status::COMPLETED && s->state() != Status::REMOVED) {
            dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd on %s again.\n",
                     a->stepId.chars(), a->machine.chars());
            HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
            m->destination(std::vector<string>{a->machine});
            // Sent while the step is locked, but the actual communication happens in a thread of
            // its own, so the lock is not held for the network. Passing a->again + 1 makes the
            // next delay longer.
            d->sendHierJobCmd(m, a->stepId, 55, nullptr, static_cast<long>(a->time), a->again + 1);
        }
        step->UnLock(tag);
        step->rel_stepRef(tag);
    }
    delete a;
}

void verify_again_later(const string &stepId, const string &machine, int64_t time, int again) {
    // The thread owns the record once it has started. If it cannot be started, the record is freed
    // here and this verify is not repeated.
    VerifyAgain *a = new VerifyAgain{stepId, machine, time, again};
    int rc = Thread::start(Thread::default_attrs, verify_again_thread, a, 0, "verifyAgainThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "verifyJobStatus: Cannot start thread to verify step %s on %s again.  rc = %d\n",
                 stepId.chars(), machine.chars(), rc);
        delete a;
    }
}

// The task instances the step runs: per node, its instances on each
// machine times the tasks one instance starts.
int task_instance_count(Step *st) {
    // For example, a node with 4 tasks per instance that has 2 instances on one machine and 3 on
    // another adds 2*4 + 3*4 = 20. An initiator count of zero or less is taken as 1, so that such
    // a node still counts its instances.
    int count = 0;
    UiLink<Node> *c = nullptr;
    for (Node *n = st->getFirstNode(c); n != nullptr; n = st->getNextNode(c)) {
        const int per = n->initiatorCount() > 0 ? n->initiatorCount() : 1;
        for (NodeMachineUsage *u : n->machineUsages()) count += u->count() * per;
    }
    return count;
}

}  // namespace

void ScheddJobCmd::reportFailure() {
    static const char *const tag = "HierarchicalJobStartFailed";
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(stepId(), tag) : nullptr;
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", stepId().chars());
        if (step) step->rel_stepRef("ScheddJobCmd::reportFailure");
        return;
    }
    string machine;
    int code = 0;
    // Each failed machine is handled on its own, and the lock is taken and released once per
    // machine. Unlike a failed start order, one failure does not end the loop: every machine
    // reported may need its own status change.
    for (int i = 0; getErrorMachine(i, machine, code); ++i) {
        const int index = machine_index(step, machine);
        if (index < 0) {
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n",
                     machine.chars());
            continue;
        }
        string error;
        hicErrorString(code, error);
        dprintfx(D_ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error "
                 "code(%d)\n",
                 machine.chars(), stepId().chars(), error.chars(), code);
        step->Lock(tag);
        LmStep *st = step->step;
        // A command without a dispatch time matches any dispatch. Vacate and verify consult this,
        // so that a late failure from an earlier dispatch does not change the step after it has
        // been started again.
        const bool times_match = dispatchTime() == 0 || dispatchTime() == st->dispatch_time();
        const string cmdTime = time_text(dispatchTime()), stepTime = time_text(st->dispatch_time());
        Status *status = st->machineStatus(machine.chars());
        // Sets the status of the failed machine and passes it on through jobStatusCommand, since
        // no report can be expected from a daemon the command did not reach. A status that is
        // already terminated is left alone, so a late failure cannot overwrite a final result.
        auto apply = [&](int to) {
            if (!status) {
                dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                         machine.chars(), stepId().chars());
            } else if (!status->isTerminated()) {
                status->state(to);
                d->jobStatusCommand(machine, step);
            }
        };
        // The numbers are the transaction codes given to sendHierJobCmd. Vacate (56), verify (55),
        // complete (89) and remove (53) can change the step; the others only leave a log line.
        switch (command()) {
            case 56:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                         cmdTime.chars(), stepId().chars(), machine.chars());
                if (!times_match)
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) "
                             "for step (%s).\n",
                             cmdTime.chars(), stepTime.chars(), stepId().chars());
                else if (code & (HIC_DELIVERY_FAILED | HIC_NOT_REACHED))
                    apply(Status::VACATED);
                break;
            case 55:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                         cmdTime.chars(), stepId().chars(), machine.chars());
                if (!times_match)
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) "
                             "for step (%s).\n",
                             cmdTime.chars(), stepTime.chars(), stepId().chars());
                else if (code & HIC_DELIVERY_FAILED)
                    d->noVerification(step, index);
                else if (code & HIC_NOT_REACHED)
                    verify_again_later(stepId(), machine, dispatchTime(), verifyAgain);
                break;
            case 89:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                // The machine is taken as completed although it never got the command, so the step
                // does not wait for its answer.
                if (code & (HIC_DELIVERY_FAILED | HIC_NOT_REACHED)) apply(Status::COMPLETED);
                break;
            case 53:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                // With either bit set the remove is carried out on this side for that machine
                // alone. Other failure codes are logged and change nothing.
                if (code & (HIC_DELIVERY_FAILED | HIC_NOT_REACHED))
                    d->forceRemoveByMachine(step, d->machineNamed(machine));
                break;
            case 17:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                break;
            case 95:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                break;
            case 96:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                break;
            case 161:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n",
                         stepId().chars(), machine.chars());
                break;
            default:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: received unknown command code for step %s from machine (%s).\n",
                         stepId().chars(), machine.chars());
                break;
        }
        step->UnLock(tag);
    }
    step->rel_stepRef("ScheddJobCmd::reportFailure");
}

// ---- the master port ---------------------------------------------------------------

void LmDaemon::tryToSendMasterPort(ScheddStep *step) {
    static const char *const fn = "void LmDaemon::tryToSendMasterPort(ScheddStep*)";
    dprintfx(D_FULLDEBUG | D_SCHEDD, "%s: Trying to send Master Port for step %s.\n", fn,
             step->stepId.chars());
    // Can be called before the step is ready: the first machine with no status, or with one other
    // than READY, ends the call without sending. The port thus goes out only when all machines of
    // the step are READY.
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *st = step->step->machineStatus(step->machines[size_t(i)].chars());
        if (!st || st->state() != Status::READY) return;
    }
    // A step with no machines passes the loop above without a single check, so the count is tested
    // here; machines[0] is read further down and needs at least one entry.
    if (step->step->stepType() != 1 || step->machineCount() == 0) return;
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             step->stepId.chars());
    if (step->step->hierFanOut > 0) m->fanout(step->step->hierFanOut);
    for (const string &name : step->machines) {
        m->addDestination(name);
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                 name.chars(), step->stepId.chars());
    }
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn,
             step->stepId.chars());
    ScheddMasterPort *port = static_cast<ScheddMasterPort *>(ScheddMasterPort::allocScheddMasterPort());
    port->_step_id = step->stepId;
    port->_port = step->mpichMasterPort;
    // The first machine in the step's array is named as the host of the master port, so the order
    // of that array matters.
    port->_host = step->machines[0];
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", step->stepId.chars(),
             task_instance_count(step->step));
    dprintfx(D_HIERARCHICAL,
             "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", fn,
             step->stepId.chars());
    m->data(port);
    m->originator(local_name());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn,
             m->originator().chars(), step->stepId.chars());
    start_root_send(m, fn);
}

HierMasterPort *ScheddMasterPort::allocScheddMasterPort() { return new ScheddMasterPort(); }

// Rejects the step for the first of its machines that failed without HIC_ABOVE_FAILED. Machines
// with that bit are passed over and, unlike in the start order's report, are not requeued. If all
// have it, the step is left as it is.
void ScheddMasterPort::reportFailure() {
    static const char *const tag = "MasterPortFailed";
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(_step_id, tag) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", _step_id.chars());
        return;
    }
    string machine;
    int code = 0;
    for (int i = 0; getErrorMachine(i, machine, code); ++i) {
        if (machine_index(step, machine) < 0) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", machine.chars());
            continue;
        }
        if (code & HIC_ABOVE_FAILED) continue;
        string error;
        hicErrorString(code, error);
        dprintfx(D_ALWAYS, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
                 _step_id.chars(), error.chars(), machine.chars());
        string reason;
        reason.sprintf(
            "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
            _step_id.chars(), error.chars(), machine.chars());
        d->forceReject(step, machine, reason);
        // The rejection applies to the step as a whole, so the first such machine is enough.
        break;
    }
    step->rel_stepRef(tag);
}

// Points the three allocation hooks at the classes of this daemon, so that a payload created
// through a hook has the reportFailure defined here. It has to run before any such payload is
// allocated; objects made earlier are not changed by it.
void schedd_install_hier_payloads() {
    JobStartOrder::_allocFcn = ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = ScheddMasterPort::allocScheddMasterPort;
}
