// User and administrator commands and queries served by the negotiator.
// Every class here derives from UserCommand.
//
// Who decides: the requester is the connection's authenticated user
// (identity().userName()); an administrator is a user of CORV_ADMIN
// (isCorvaneAdministrator()); the owner of a step is its job's owner. A
// user name inside a request record never decides anything.
//
// A command reads one parameter record (CmdRecords.h), validates it,
// collects the steps its lists name (each with a reference), answers one
// int, and processes the steps again tested under the "Update Queues lock"
// (ScanSteps::process_step_list), which drops the references.
#ifndef CM_TX_USERCMD_H
#define CM_TX_USERCMD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/UiList.h"
#include "common/Vector.h"
#include "cm/core/PeriodicTimers.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CmdParms;
class Node;
class cm;
class cmJob;
class cmMachine;
class JobFlagsCommand;
class cmStep;

class UserCommand : public InboundTransAction, public ScanSteps {
  public:
    UserCommand(CvStream *s, Machine *m);
    ~UserCommand() override;

    // The steps named by the lists (each appended with a reference when
    // check_step accepts it).
    void scan_cmdjoblist(Vector<cmStep *> *out);
    void scan_cmdsteplist(Vector<cmStep *> *out);
    void scan_userlist(Vector<cmStep *> *out);
    void scan_hostlist(Vector<cmStep *> *out);
    // The selection of the hold and remove commands: the user list (host
    // list as filter), else the host list alone, else the job then the step
    // list (host list as filter). 0 when no list selects anything.
    int select_steps(Vector<cmStep *> *out);
    // The jobs of the steps, once each, restricted to those steps (route
    // flag 0x3100001f). 1 when all were sent.
    int route_joblist(Vector<cmStep *> *steps);
    void release_refs(Vector<cmStep *> *steps);
    // The ending integer of a list reply (1 for an administrator) and the
    // end of the record.
    void send_ending_integer();
    // One int and the end of the record; 1 when both went out.
    int answer(int value);

    // 2 administrator, 1 the step's owner, else 0.
    int check_permission(cmStep *step);
    // With the host-filter mark: the step's job was submitted from a host
    // of the host list.
    bool host_filter_passes(cmStep *step);
    // Bounds on what a request may name (the lists once copied into the
    // command); 0 refuses it (logged). Runs for every request.
    int initialize_for_usercommand(CmdParms *record);
    // Only the steps of list 10 of a job being routed go out.
    int enableRoute(Element *e) override;
    // While routing: 1 when the field of code `spec` goes out (every field,
    // unless the request named the fields it wants).
    virtual int wantsField(int spec);
    // While one lives, the objects this thread routes are asked of the
    // command's enableRoute.
    struct Routing {
        explicit Routing(UserCommand *c);
        ~Routing();
        UserCommand *previous;
    };
    // Decodes the request record into `record`; 0 when it cannot be read.
    int read_record(CmdParms *record);
    // The lists a record names (null: the record has none).
    struct Lists {
        const Vector<string> *users, *hosts, *steps, *jobs;
    };
    // Reads the request, takes its lists into the command and validates
    // them. False (logged with `error`) when the request is not taken; the
    // status is 0 when it could not be read.
    bool take_request(CmdParms &rec, const Lists &l, const char *error);

    const string &requester() const { return userName(); }
    // A request's list into one of the command's.
    static void copy_list(Vector<string> &to, const Vector<string> &from);

    Vector<string> _users;                  // 1
    Vector<string> _hosts;                  // 2
    Vector<string> _steps;                  // 3
    Vector<string> _jobs;                   // 4
    Vector<string> _groups;                 // 5
    Vector<string> _classes;                // 6
    Vector<string> _reservations;           // 7
    Vector<string> _vq_names;               // 8
    Vector<string> _bp_names;               // 9
    std::vector<std::string> _reply_steps;  // 10: the steps of a job-list reply, sorted
    Vector<string> _spare;                  // 11
    Vector<int> _ints;
    int _type;
    int _value;
    int _found;
    int _host_filter;
};

// A step that waits to be scheduled: idle, held, deferred or not queued.
bool cm_idle_like(int state);
// The owner of the job (the library's field, else the negotiator's copy).
const string &cm_job_owner(cmJob *job);
// Out of the class trees the step's queue flag says it is in, so that its
// keys may change; cm::add_to_user puts it back. The caller holds the
// "Update Queues lock" and the step's lock.
void cm_leave_class_trees(cmStep *step);

// The active job queue daemons (14). Out: one string element per machine
// whose job queue daemon is active, then the ending integer.
class GetActiveScheddsInboundTransaction : public UserCommand {
  public:
    GetActiveScheddsInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
    static int send_schedd_list(cmMachine *machine, void *tx);
};

// QueryClusters (18): with QUERY_ALL the local cluster's record
// (CvClusterRecord), route flag 0x38000012; then the ending integer.
// Anyone authenticated.
class QueryClusters : public UserCommand {
  public:
    QueryClusters(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
    static int send_status_all(cm *process, void *query);
};

// QueryJobs (31, from a job queue daemon 147): the jobs the negotiator
// holds, each with the chosen steps (QUERY_ALL: all jobs; QUERY_TOP_DOG:
// the top dogs' jobs; else the user, host, class and reservation filters,
// or the job and step lists), then the ending integer. Anyone
// authenticated.
class QueryJobs : public UserCommand {
  public:
    QueryJobs(CvStream *s, Machine *m) : UserCommand(s, m), _all(0), _extra_flags(0) {}
    void set_thread_control() override;
    int do_command() override;
    int enableRoute(Element *e) override;
    // The request's field list (empty: all fields).
    Vector<int> *specificationVector() override { return &_wanted_list; }
    int wantsField(int spec) override;
    // Accepts every step; first brings its preempt wait list up to date
    // and, with extra flag 0x1, its class-busy bit.
    int check_step(cmStep *step) override;
    // 1 when check_step accepts every step of the job.
    int check_job(cmJob *job);

    int _all;  // QUERY_ALL: every step of a job goes
    Vector<int> _wanted_list{0, 5};
    std::vector<int> _wanted;            // sorted copy of _wanted_list
    std::vector<uint64_t> _wanted_bits;  // bit `code` set for each code of _wanted; empty: search _wanted
    int _extra_flags;
};

// QueryMachines (32): the machines (QUERY_ALL, or QUERY_HOST with the host
// list), route flag 0x38000020, then the ending integer.
class QueryMachines : public UserCommand {
  public:
    QueryMachines(CvStream *s, Machine *m) : UserCommand(s, m), _flags(0) {}
    void set_thread_control() override;
    int do_command() override;
    static int send_status_all(cmMachine *machine, void *query);

    int _flags;
};

// ModifyJob (35), cm/tx/ModifyJobCmd.cpp: one change of one step
// (CvModifyParms: element 0 of the type, value and step vectors). Types 3
// (WCLIMIT_ADD_MIN), 6 (PREEMPTABLE) and 7 (SYSPRIO): administrators; the
// others: the owner or an administrator. Answer: int 0 and the end of the
// record; or int -1, the end of the record, then a record of the result
// codes (integer array), the step ids (string array) and, to a peer above
// version 149, the messages of the refusals that carry one (string array).
// No answer for a record that cannot be read or holds no valid change
// (type outside 1 to 19, a value of the wrong kind or above the bounds).
// A done change goes on to the step's job queue daemon (ModifyJob 35 with
// the forward flags in the type word; a job map, 108, for a distributed
// scale-across step of a local cluster).
class ModifyJobInboundTransaction : public UserCommand {
  public:
    ModifyJobInboundTransaction(CvStream *s, Machine *m);
    ~ModifyJobInboundTransaction() override;
    int do_command() override;
    // Permission, and not completed or removed; sets the found mark.
    int check_step(cmStep *step) override;
    void process_step(cmStep *) override {}
    // The failure answer; records the stream status.
    int send_ack_vector();
    // 1 when the limit was extended.
    int extend_hard_wall_clock_limit(cmStep *step, long seconds, int apiScheduler);
    int extend_soft_wall_clock_limit(cmStep *step, long seconds, int apiScheduler);
    // One refusal: the code (none when 0), the step id (or the name that
    // replaces it) and, when given, the message.
    void refuse(int code, const string &id, const string *message = nullptr);

    int _modify_type;
    Vector<string> _modify_steps;
    Vector<int> _ack_codes;
    Vector<string> _ack_steps;
    Vector<string> _ack_messages;
    int _forward;
    int _type_flags;  // the forward flags for the type word
};

// Prio (38): set (type 0) or raise (type 1) the user priority of steps,
// 0..100; JobPrio (5) to the daemon. Owner or administrator; any refused
// step refuses the whole request (-1, nothing changed).
class PrioCommand : public UserCommand {
  public:
    PrioCommand(CvStream *s, Machine *m) : UserCommand(s, m), _permission(0) {}
    ~PrioCommand() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;
    int calc_new_prio(int old) const;

    int _permission;
};

// Remove (39): cancel steps (cmStep::terminate, JobTerminate 133). Owner or
// administrator; any refused step refuses the whole request (-1).
class RemoveCommand : public UserCommand {
  public:
    RemoveCommand(CvStream *s, Machine *m) : UserCommand(s, m), _permission(0) {}
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

    int _permission;
    string _text;
};

// Hold (40): user hold (0), system hold (1, administrators), release (2),
// release of the daemon's own hold kind (3, command type 2 from a job
// queue daemon only); JobFlags (4) to the daemon. Any refused step refuses
// the whole request (-1).
class HoldCommand : public UserCommand {
  public:
    HoldCommand(CvStream *s, Machine *m) : UserCommand(s, m), _cmd_type(0), _refused(0) {}
    ~HoldCommand() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

    int _cmd_type;
    int _refused;  // 0, or the refusal answered (CmdParms::REPLY_REFUSED, REPLY_NEEDS_ADMIN)

  private:
    // The flags orders of the steps processed, one per job and job queue
    // daemon, queued together once every step is processed.
    void tell_flags(cmStep *step);
    void queue_flags();
    std::vector<std::pair<cmMachine *, JobFlagsCommand *>> _flags;
    std::map<std::pair<cmMachine *, cmJob *>, size_t> _flags_of;  // where in _flags
};

// OrderUser (41): favour (0) or unfavour (1) all steps of users; the
// steps leave and re-enter their queues around the change. Administrators.
class OrderUserCommand : public UserCommand {
  public:
    OrderUserCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    ~OrderUserCommand() override;
    int do_command() override;
    int order_user_dequeue(Vector<cmStep *> *steps);
    int order_user_enqueue(Vector<cmStep *> *steps);
};

// OrderJob (42): favour (0) or unfavour (1) steps (flag 0x4); JobFlags (4)
// to the daemon. Administrators.
class OrderJobCommand : public UserCommand {
  public:
    OrderJobCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    ~OrderJobCommand() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;
};

// The diagnostic dump (82): one QueryParms element; with QUERY_PERF the
// negotiator writes its dump to its log. No reply. Only from daemons and
// administrators.
class DaemonInfoInboundTransaction : public UserCommand {
  public:
    DaemonInfoInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// Start (84), cm/tx/StartCmd.cpp: the external scheduler starts an idle
// step on the machines it names (one per task, node after node), with the
// adapter windows it picked or those the negotiator's adapter test picks,
// or resumes a preempted step on its own machines. Administrators only,
// and only under SCHEDULER_TYPE = API. Answer: one int (0 started or
// resumed; the negative codes of the tests, see StartCmd.cpp).
class Machine_Allocation;
class StartCommand : public UserCommand {
  public:
    StartCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
    // One machine for the step: 0 (appended to `out`), -10, -11 or -12.
    int check_mach(cmStep *step, cmMachine *m, Vector<cmMachine *> *out);
    // The machine list against the step's nodes and the adapter entries.
    int verifyUsage(cmStep *step, Vector<cmMachine *> *machines, Vector<string> &devices,
                    Vector<string> &protocols, Vector<string> &subsystems);
    int start_step(cmStep *step, Vector<cmMachine *> *machines);
    int start_step_ext(cmStep *step, Vector<cmMachine *> *machines, Vector<string> &devices,
                       Vector<string> &protocols, Vector<string> &subsystems, Vector<int> &windows,
                       Vector<uint64_t> &memories);
    // One node's machines with the windows the adapter test picks.
    int assign_step(cmStep *step, UiList<cmMachine> *machines, Node *node);
    // One node's machines with the request's windows from `index` on.
    int assign_step_ext(cmStep *step, UiList<cmMachine> *machines, Node *node, int &index, int per_task,
                        Vector<string> &devices, Vector<string> &protocols, Vector<string> &subsystems,
                        Vector<int> &windows, Vector<uint64_t> &memories);
    void assign_step_to_mach(cmStep *step, Node *node, Machine_Allocation *alloc, int tasks, int index);
    // A preempted step back on its machines: 0, -5 or -12. It leaves the
    // system-preempted queue, its machines' preempted initiators go back,
    // and it takes its machines' totals, adapter usages and consumable
    // resources again.
    int reassign_step(cmStep *step);
    // Gives back the preempted initiators the step holds on its machines.
    void decrement_preempted_initiators(cmStep *step);
};

// PreemptJob (95), cm/tx/PreemptCmd.cpp: preempt (type 0, 2 for the
// system) by a method, or resume (1) steps. Administrators; answered once
// the steps are chosen (CmdParms::REPLY_NOT_FOUND when none matched).
class PreemptJobInboundTransaction : public UserCommand {
  public:
    PreemptJobInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m), _preempt_type(0), _method(0) {}
    ~PreemptJobInboundTransaction() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

    int _preempt_type;
    int _method;
};

// JobBind (126), cm/tx/JobBindCmd.cpp: binds idle steps to a reservation
// (bind mode 4 firm, 8 soft, 0 the reservation's default) or unbinds them.
// BACKFILL only.
class JobBindInboundTransaction : public UserCommand {
  public:
    JobBindInboundTransaction(CvStream *s, Machine *m)
        : UserCommand(s, m), _unbind(0), _bind_mode(0), _refused(0), _reservation(nullptr) {}
    ~JobBindInboundTransaction() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;
    // Answers `code` (logged with its name); 1.
    int reply(int code);

    int _unbind;
    int _bind_mode;
    int _refused;       // a step was refused for permission
    int _named = 0;     // steps named by the request that exist
    int _as_asked = 0;  // of these, steps bound as asked already
    string _reservation_id;
    class cmReservation *_reservation;  // one reference
};

// RunScheduler (134), cm/tx/RunSchedulerCmd.cpp.
class RunSchedulerInboundTransaction : public UserCommand {
  public:
    RunSchedulerInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
};

#endif
