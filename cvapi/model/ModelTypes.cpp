// The library's object types in the context factory.
#include "cvapi/api/CvQueryMCluster.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoveReservationParms.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/process/ReturnData.h"

namespace {

// Registers an allocator for each of the library's object types, keyed by the sub-type code that
// names the type on a stream. cv_register_model_types fills the factory it is given with function
// pointers and creates no object itself; an allocator runs when an object of its code is wanted.
// Types without a hook share the template make<T>, while steps, jobs, machines and reservations go
// through the allocate function of their class. The only link between a code and its class is the
// pairing in this table.
template <class T>
Context *make() {
    // T must derive from Context and be constructible without arguments. The object comes back in
    // its initial state on the heap, and its fields are filled in afterwards.
    return new T();
}

// Steps, jobs and machines through their hooks, so that a hook installed
// after the factory was built still decides.
Context *make_step() { return Step::allocate(); }
Context *make_job() { return Job::allocate(); }
Context *make_machine() { return Machine::allocate(); }
// Reservations go the same way: the wrapper asks Reservation::allocate at each creation, so the
// table never holds the hook itself.
Context *make_reservation() { return Reservation::allocate(); }

}  // namespace

// A new type needs an entry here under the same code that its sub_type() answers. Task, for
// instance, answers CV_TASK and is registered under CV_TASK; with a different code, the object
// made for an entry would not be of the class its reader expects.
void cv_register_model_types(ContextFactory &f) {
    f.add_context_allocator(CV_STEP, make_step);
    f.add_context_allocator(CV_JOB, make_job);
    f.add_context_allocator(CV_CREDENTIAL, make<Credential>);
    // The wrapper is registered and not make<Machine>, which would bypass Machine::allocate.
    f.add_context_allocator(CV_MACHINE, make_machine);
    // A fresh Node asks for one instance at least and at most, and belongs to no step until
    // setStep is called.
    f.add_context_allocator(CV_NODE, make<Node>);
    f.add_context_allocator(CV_TASK, make<Task>);
    f.add_context_allocator(CV_STEP_VARS, make<StepVars>);
    f.add_context_allocator(CV_LIMIT, make<CvLimit>);
    f.add_context_allocator(CV_PROCESS_LIMIT, make<ProcessLimit>);
    f.add_context_allocator(CV_ENV_REF, make<EnvRef>);
    f.add_context_allocator(CV_MCLUSTER, make<CvMCluster>);
    f.add_context_allocator(CV_SIZE3D, make<Size3D>);
    f.add_context_allocator(CV_USER_SPECIFIED_STEP_DATA, make<UserSpecifiedStepData>);
    f.add_context_allocator(CV_CKPT_UPDATE_DATA, make<CkptUpdateData>);
    f.add_context_allocator(CV_CKPT_PARMS, make<CkptParms>);
    f.add_context_allocator(CV_SAVOPLEX_CKPT_PARMS, make<SavoplexCkptParms>);
    f.add_context_allocator(CV_REMOTE_CMD_PARMS, make<RemoteCmdParms>);
    // The records a job queue daemon forwards for another cluster's users.
    f.add_context_allocator(CV_PRIO_PARMS, make<CvPrioParms>);
    f.add_context_allocator(CV_CANCEL_PARMS, make<CvCancelParms>);
    // The constructor's only parameter has a default, so make<T> can call it; the request then
    // starts as CMD_FROM_COMMAND.
    f.add_context_allocator(CV_MOVE_JOB_PARMS, make<CvMoveJobParms>);
    f.add_context_allocator(CV_HOLD_PARMS, make<CvHoldParms>);
    f.add_context_allocator(CV_MODIFY_PARMS, make<CvModifyParms>);
    f.add_context_allocator(CV_QUERY_PARMS, make<QueryParms>);
    f.add_context_allocator(CV_RESERVATION, make_reservation);
    f.add_context_allocator(CV_MAKE_RESERVATION_PARMS, make<CvMakeReservationParms>);
    f.add_context_allocator(CV_CHANGE_RESERVATION_PARMS, make<CvChangeReservationParms>);
    f.add_context_allocator(CV_REMOVE_RESERVATION_PARMS, make<CvRemoveReservationParms>);
    f.add_context_allocator(CV_STATUS, make<Status>);
    f.add_context_allocator(CV_DISPATCH_USAGE, make<DispatchUsage>);
    f.add_context_allocator(CV_RUSAGE, make<Rusage>);
    f.add_context_allocator(CV_EVENT_USAGE, make<EventUsage>);
    f.add_context_allocator(CV_MACHINE_STATUS, make<MachineStatus>);
    // Starts without a machine, with a count of 0 and an SMT state of -1; the machine is looked up
    // once its name has been read.
    f.add_context_allocator(CV_NODE_MACHINE_USAGE, make<NodeMachineUsage>);
    f.add_context_allocator(CV_RESOURCE, make<CvResource>);
    // Used in two places: tasks and nodes each decode a list of these requirements.
    f.add_context_allocator(CV_RESOURCE_REQ, make<CvResourceReq>);
    f.add_context_allocator(CV_ADAPTER, make<CvAdapter>);
    f.add_context_allocator(CV_SWITCH_ADAPTER, make<CvSwitchAdapter>);
    f.add_context_allocator(CV_SWITCH_TABLE, make<CvSwitchTable>);
    f.add_context_allocator(CV_STRIPED_ADAPTER, make<CvStripedAdapter>);
    f.add_context_allocator(CV_ADAPTER_MANAGER, make<CvAdapterManager>);
    // NodeMachineUsage reads these one entry at a time and matches each to an adapter by name.
    f.add_context_allocator(CV_ADAPTER_USAGE, make<CvAdapterUsage>);
    f.add_context_allocator(CV_CLUSTER_RECORD, make<CvClusterRecord>);
    f.add_context_allocator(CV_CLUSTER_INFO, make<ClusterInfo>);
    f.add_context_allocator(CV_RETURN_DATA, make<ReturnData>);
    f.add_context_allocator(CV_MODIFY_RETURN_DATA, make<ModifyReturnData>);
    f.add_context_allocator(CV_QMACHINE_RETURN_DATA, make<QmachineReturnData>);
    f.add_context_allocator(CV_QCLUSTER_RETURN_DATA, make<QclusterReturnData>);
    f.add_context_allocator(CV_QMCLUSTER_RETURN_DATA, make<QMclusterReturnData>);
    // Multi-cluster settings travel in the answer to another cluster's query.
    f.add_context_allocator(CV_MCLUSTER_SETTINGS, make<CvMClusterSettings>);
    f.add_context_allocator(CV_QVQ_RETURN_DATA, make<QvqReturnData>);
    f.add_context_allocator(CV_QJOB_RETURN_DATA, make<QJobReturnData>);
    f.add_context_allocator(CV_QCLASS_RETURN_DATA, make<QclassReturnData>);
    f.add_context_allocator(CV_MOVE_RETURN_DATA, make<MoveReturnData>);
    f.add_context_allocator(CV_FLOATING_RESOURCE, make<CvFloatingResource>);
    // No hook stands behind this entry or those below it: the object made is exactly the class
    // named, so a derived class would need a wrapper like make_step.
    f.add_context_allocator(CV_VQ_MACHINE, make<VqMachine>);
    f.add_context_allocator(CV_VQ_BP, make<VqBP>);
    f.add_context_allocator(CV_VQ_NODE_CARD, make<VqNodeCard>);
    f.add_context_allocator(CV_VQ_IO_NODE, make<VqIONode>);
    f.add_context_allocator(CV_VQ_SWITCH, make<VqSwitch>);
    f.add_context_allocator(CV_VQ_PORT_CONNECTION, make<VqPortConnection>);
    f.add_context_allocator(CV_VQ_WIRE, make<VqWire>);
    f.add_context_allocator(CV_VQ_PARTITION, make<VqPartition>);
}
