// Job command file parser (see JcfParser.h).
#include "cvapi/jcf/JcfParser.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/jcf/JcfReader.h"
#include "cvapi/jcf/Keytab.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvUser.h"

namespace {

// Flags shared by the errors built here. The texts begin with the program name themselves, so they
// are sent without a header.
const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

// A limit pair; both -1 when not set.
struct Limit {
    // The value -1 has to stay distinct from a limit of 0: take_class_wall_clock fills in a class
    // limit only where hard is still -1.
    long long hard = -1, soft = -1;
};

// The values a step is built from; each step starts from the previous one's.
struct StepValues {
    // "No_Class" and "No_Group" are markers as well as defaults: cvparseV compares with them to
    // see that the step named none. An empty executable makes make_step run the job command file
    // itself.
    std::string step_class = "No_Class", group = "No_Group", account, comment, shell, input = "/dev/null",
                output = "/dev/null", error = "/dev/null", iwd, notify_user, requirements, preferences,
                dependency, ckpt_dir, ckpt_file, rset, step_name, executable, arguments, environment,
                reservation_id, vq_partition, vq_requirements;
    // These defaults use the numbers that apply() stores: notification 4 is the choice "complete"
    // and smt 2 is as_is. For tasks_per_node and total_tasks, 0 means not given.
    int hold_type = 0, notification = 4, checkpoint = 2, user_priority = 50, large_page = 0, smt = 2,
        coschedule = 0, restart = 1, step_type = 0, mpich = 0, min_nodes = 1, max_nodes = 1,
        tasks_per_node = 0, total_tasks = 0;
    // The Vel Quon request: c-nodes, shape (base partitions), connection
    // (0 mesh, 1 torus, 3 prefer torus), rotation, partition type.
    int vq_size = 0, vq_shape[3] = {0, 0, 0}, vq_connection = 0, vq_rotate = 0, vq_partition_type = 0;
    long long image_size = 0, start_date = 0;
    Limit cpu, data, core, file, stack, rss, nproc, locks, job_cpu, wall_clock, ckpt_time, as, memlock,
        nofile;
    // resources: the consumable resources each task asks for.
    std::vector<std::pair<std::string, long long>> resources;
    // task_geometry as written and its groups of task ids (one node each).
    std::string task_geometry;
    // Must change together with task_geometry: make_step tests the text to choose this layout but
    // builds the nodes from the groups.
    std::vector<std::vector<int>> geometry;
    // blocking: 0 none, 1 unlimited, else the blocking factor.
    int blocking = 0;
    JcfStatement blocking_statement{}, geometry_statement{};
    // The line of the queue statement that ended the previous step (0
    // before the first): a statement after it belongs to this step.
    int step_start_line = 0;
    // node_usage: 2 shared, 3 not_shared, 4 slice_not_shared (0 not given).
    int node_usage = 0;
    // The network statements: protocol, statement.
    std::vector<std::pair<std::string, std::string>> network;
    int env_copy = 0, bulkxfer = 0, restart_from_ckpt = 0, restart_on_same_nodes = 0, mcm_affinity = 0;
    std::string ckpt_execute_dir;
    std::vector<std::string> cluster_list;
    // Lines and text that cvparseV needs for its messages. They are inherited with the values, so
    // a step that takes its class from an earlier step reports the line where that class was
    // written.
    JcfStepSource source;
};

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Splits at white space without ever producing an empty word. Blank text gives an empty list, so
// callers test size() == 1 to demand exactly one word.
std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace((unsigned char)s[i])) ++i;
        size_t b = i;
        while (i < s.size() && !isspace((unsigned char)s[i])) ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Index of the value among the choices (any case), -1 when it is none.
int choice_index(const char *choices, const std::string &value) {
    // The position found is the whole result, so the order of words in a keyword's choices is what
    // apply() translates. Reordering them changes the meaning of its cases.
    std::vector<std::string> w = words(choices);
    for (size_t i = 0; i < w.size(); ++i)
        if (strcasecmp(w[i].c_str(), value.c_str()) == 0) return (int)i;
    return -1;
}

// Accepts a decimal number within lo and hi, both included, and writes the result only on success.
// strtoll skips leading blanks but the end must be reached, so " 4" is taken and "4 " is not.
bool int_value(const std::string &text, long long lo, long long hi, long long *v) {
    if (text.empty()) return false;
    char *end;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    long long n = strtoll(text.c_str(), &end, 10);
    if (errno || *end || n < lo || n > hi) return false;
    *v = n;
    return true;
}

CvError *statement_error(const JcfContext &ctx, const std::string &path, const JcfStatement &st) {
    // The numbered placeholders refer to argument positions, and the text prints the value (5)
    // before the keyword (4). Keep the arguments in this order when the wording changes.
    return new CvError(
        kMsg, 1, nullptr, 61, 2,
        "%1$s: 2512-961 %2$s, line %3$d: \"%5$s\" is not a valid value for the keyword \"%4$s\".\n",
        ctx.program.c_str(), path.c_str(), st.line, st.keyword.c_str(), st.value.c_str());
}

template <class T, CvLimit::resource Code>
void set_limit(LimitSlot<T, Code> &l, const Limit &v) {
    // The resource code is part of the slot's type, so one template serves the different limits of
    // a step.
    l.set_hard(v.hard);
    l.set_soft(v.soft);
}

// The master task of a parallel step: its program, run once.
Task *master_task(const string &executable, const string &arguments) {
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    master->set_num_tasks(1);
    master->set_executable(executable);
    master->set_arguments(arguments);
    return master;
}

// A step of the job from the current values.
JobStep *make_step(const StepValues &v, const std::string &path) {
    // The values are only read, so the same set can go on to the next step. The new step belongs
    // to the caller, which adds it to the job. The checks at the queue statement must come first,
    // as the node layout below relies on them.
    JobStep *step = new JobStep();
    StepVars *sv = step->stepVars();
    sv->_step_class = v.step_class.c_str();
    sv->_group = v.group.c_str();
    sv->_account = v.account.c_str();
    sv->_comment = v.comment.c_str();
    sv->_shell = v.shell.c_str();
    sv->_input = v.input.c_str();
    sv->_output = v.output.c_str();
    sv->_error = v.error.c_str();
    sv->_iwd = v.iwd.c_str();
    sv->_notify_user = v.notify_user.c_str();
    sv->_requirements = v.requirements.c_str();
    sv->_preferences = v.preferences.c_str();
    sv->_dependency = v.dependency.c_str();
    sv->seldomPart()._ckpt_dir = v.ckpt_dir.c_str();
    sv->seldomPart()._ckpt_file = v.ckpt_file.c_str();
    sv->seldomPart()._rset = v.rset.c_str();
    step->_requested_reservation = v.reservation_id.c_str();
    sv->_hold_type = v.hold_type;
    sv->_notification = v.notification;
    sv->_checkpoint = v.checkpoint;
    sv->_user_priority = v.user_priority;
    sv->seldomPart()._large_page = v.large_page;
    sv->_smt_required = v.smt;
    sv->_image_size = v.image_size;
    sv->_start_date = v.start_date;
    if (v.coschedule) sv->_flags |= StepVars::SV_COSCHEDULE;
    if (v.restart) sv->_flags |= StepVars::SV_RESTART;
    for (const std::string &c : v.cluster_list) sv->seldomPart()._cluster_list.insert(string(c.c_str()));
    set_limit(sv->_cpu_limit, v.cpu);
    set_limit(sv->_data_limit, v.data);
    set_limit(sv->_core_limit, v.core);
    set_limit(sv->_file_limit, v.file);
    set_limit(sv->_stack_limit, v.stack);
    set_limit(sv->_rss_limit, v.rss);
    set_limit(sv->_nproc_limit, v.nproc);
    set_limit(sv->_locks_limit, v.locks);
    set_limit(sv->_job_cpu_limit, v.job_cpu);
    set_limit(sv->_wall_clock_limit, v.wall_clock);
    set_limit(sv->_ckpt_time_limit, v.ckpt_time);
    set_limit(sv->_as_limit, v.as);
    set_limit(sv->_memlock_limit, v.memlock);
    set_limit(sv->_nofile_limit, v.nofile);
    sv->_blocking = v.blocking;
    sv->seldomPart()._env_copy = v.env_copy;
    sv->seldomPart()._bulkxfer = v.bulkxfer;
    sv->seldomPart()._ckpt_execute_dir = v.ckpt_execute_dir.c_str();
    sv->_mcm_affinity = v.mcm_affinity;
    if (v.restart_from_ckpt) sv->_flags |= StepVars::SV_RESTART_FROM_CKPT;
    if (v.restart_on_same_nodes) sv->_flags |= StepVars::SV_RESTART_SAME_NODES;
    // Protocol and statement are joined with a colon, so an MPI statement "sn_all,shared" is
    // stored as "MPI:sn_all,shared".
    for (const auto &n : v.network)
        sv->seldomPart()._network.insert(string((n.first + ":" + n.second).c_str()));
    step->_task_geometry = v.task_geometry.c_str();
    step->_exclusive_use_kind = v.node_usage;
    sv->seldomPart()._vq_size = v.vq_size;
    sv->_vq_shape.set(v.vq_shape[0], v.vq_shape[1], v.vq_shape[2]);
    sv->seldomPart()._vq_connection = v.vq_connection;
    sv->seldomPart()._vq_rotate = v.vq_rotate;
    sv->seldomPart()._vq_partition = v.vq_partition.c_str();
    sv->seldomPart()._vq_requirements = v.vq_requirements.c_str();
    sv->seldomPart()._vq_partition_type = v.vq_partition_type;
    step->set_stepType(v.step_type);
    step->set_name(string(v.step_name.c_str()));
    // "NAME=value; NAME2=value2" (and words such as COPY_ALL): one entry each.
    size_t b = 0;
    // The test is <= so that text ending in a semicolon ends cleanly. "A=1; B=2;" has 9
    // characters: the rounds start at 0, 4 and 9 and give "A=1", "B=2" and an empty entry, which
    // is dropped; the next start, 10, ends the loop. A semicolon splits wherever it stands, quoted
    // or not.
    while (b <= v.environment.size()) {
        size_t e = v.environment.find(';', b);
        if (e == std::string::npos) e = v.environment.size();
        std::string entry = v.environment.substr(b, e - b);
        size_t s0 = entry.find_first_not_of(" \t"), s1 = entry.find_last_not_of(" \t");
        if (s0 != std::string::npos) sv->_environment.insert(string(entry.substr(s0, s1 - s0 + 1).c_str()));
        b = e + 1;
    }

    if (v.mpich) sv->_flags |= StepVars::SV_MPICH;

    // Without an executable the job command file is the step's script.
    const string executable(v.executable.empty() ? path.c_str() : v.executable.c_str());
    const string arguments(v.arguments.c_str());
    // The nodes: {instances, tasks of one instance}. A task geometry
    // makes one node of one machine per group, its task running as many
    // instances as the group has tasks. A blocking step is its tasks:
    // total_tasks instances of one task, placed by the scheduler in blocks
    // of the factor (or packed).
    struct Shape {
        int min, max, tasks;
    };
    // Geometry comes first, then blocking, then the plain node counts. "{(0,3) (1,2)}" gives two
    // shapes {1,1,2}; blocking with total_tasks 12 gives {12,12,1}. Otherwise tasks_per_node
    // decides, or else total_tasks shared over min_nodes: 8 tasks on 4 nodes give 2 each, and the
    // result is at least 1.
    std::vector<Shape> shapes;
    if (!v.task_geometry.empty())
        for (const std::vector<int> &group : v.geometry) shapes.push_back({1, 1, (int)group.size()});
    else if (v.blocking != 0)
        shapes.push_back({v.total_tasks, v.total_tasks, 1});
    else
        shapes.push_back(
            {v.min_nodes, v.max_nodes,
             v.tasks_per_node > 0
                 ? v.tasks_per_node
                 : (v.total_tasks > 0 ? std::max(1, v.total_tasks / std::max(1, v.min_nodes)) : 1)});
    for (size_t g = 0; g < shapes.size(); ++g) {
        Node *node = new Node();
        // Instances count machines, while the task's number below counts what runs on each of
        // them.
        node->set_instances(shapes[g].min, shapes[g].max);
        // A parallel step's program runs once, as the master task on the
        // step's first machine, and starts the step's tasks through the
        // execution daemons: the task runs its instances on each machine
        // of the node.
        if (g == 0 && v.step_type == 1) node->addTask(master_task(executable, arguments));
        Task *task = new Task();
        task->set_num_tasks(shapes[g].tasks);
        task->set_executable(executable);
        task->set_arguments(arguments);
        // Resources are asked for by the step's own tasks; the master task is added without any.
        for (const auto &r : v.resources) task->addResourceReq(string(r.first.c_str()), (uint64_t)r.second);
        node->addTask(task);
        step->addNode(node);
    }
    return step;
}

// The most cluster input (or output) files one job may name.
const int kMaxClusterFiles = 1024;

// "local, remote" as the entry "local,remote": both paths given, blanks
// around them dropped, no third part.
bool cluster_file_entry(const std::string &value, std::string &entry) {
    // A second comma is refused, so the stored entry has exactly one separator and can be split
    // again without doubt. " /a , /b " becomes "/a,/b"; entry is written only on success.
    const size_t comma = value.find(',');
    if (comma == std::string::npos || value.find(',', comma + 1) != std::string::npos) return false;
    auto trim = [](std::string t) {
        const size_t b = t.find_first_not_of(" \t");
        const size_t e = t.find_last_not_of(" \t");
        // Blank text has to be caught here, because substr throws when it starts at npos. The
        // empty result is then refused below.
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    const std::string local = trim(value.substr(0, comma)), remote = trim(value.substr(comma + 1));
    if (local.empty() || remote.empty()) return false;
    entry = local + "," + remote;
    return true;
}

// "{(0,3) (1,2)}": groups of task ids in parentheses within braces, every
// id from 0 to the number of tasks less one exactly once. True with the
// groups.
bool geometry_value(const std::string &text, std::vector<std::vector<int>> &groups) {
    // Walks the text once with i, collecting each group and, in seen, the ids of all groups
    // together. On failure the groups may be partly filled, so the caller passes a local list and
    // copies it only on success.
    groups.clear();
    size_t i = 0;
    auto blanks = [&]() {
        while (i < text.size() && isspace((unsigned char)text[i])) ++i;
    };
    blanks();
    // The length is tested before the character is read, and the index moves past the brace in the
    // same step. The opening parenthesis below is handled the same way.
    if (i >= text.size() || text[i++] != '{') return false;
    std::vector<int> seen;
    for (;;) {
        blanks();
        // The closing brace is accepted wherever a group could start, so "{}" leaves the loop
        // normally and is refused later for having no groups.
        if (i < text.size() && text[i] == '}') {
            ++i;
            break;
        }
        if (i >= text.size() || text[i++] != '(') return false;
        std::vector<int> group;
        for (;;) {
            blanks();
            size_t b = i;
            while (i < text.size() && isdigit((unsigned char)text[i])) ++i;
            long long id = 0;
            // int_value refuses empty text, which is what rejects "()" and the missing id in
            // "(0,)". The upper bound also keeps the casts to int exact.
            if (!int_value(text.substr(b, i - b), 0, 65535, &id)) return false;
            group.push_back((int)id);
            seen.push_back((int)id);
            blanks();
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == ')') {
                ++i;
                break;
            }
            return false;
        }
        groups.push_back(group);
    }
    blanks();
    // Nothing may follow the closing brace except blanks.
    if (i != text.size() || groups.empty()) return false;
    // Once sorted, the ids must equal their positions, which catches gaps and repeats in one pass.
    // "{(0,3) (1,2)}" sorts to 0 1 2 3 and passes; "{(0,2)}" fails at position 1 with 2, and
    // "{(0,0)}" fails there with 0.
    std::sort(seen.begin(), seen.end());
    for (size_t k = 0; k < seen.size(); ++k)
        if (seen[k] != (int)k) return false;
    return true;
}

// A network statement: the adapter name or network type, then at most
// four of: shared or not_shared, US or IP, low, average or high,
// instances=N (N at least 1) or instances=max, rcxtblocks=N; blanks
// around the items dropped. True with the statement rewritten in that
// form (items lowered, the type as written).
bool network_statement(const std::string &text, std::string &out) {
    // Splits at commas and keeps empty items, so there is at least one item even for empty text
    // and items[0] can be read below.
    std::vector<std::string> items;
    size_t b = 0;
    for (;;) {
        size_t e = text.find(',', b);
        std::string item = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        const size_t s0 = item.find_first_not_of(" \t"), s1 = item.find_last_not_of(" \t");
        items.push_back(s0 == std::string::npos ? std::string() : item.substr(s0, s1 - s0 + 1));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // The first item must be a single word. The count of six includes that item and the empty
    // ones, although the loop drops empty ones from the result.
    if (items[0].empty() || words(items[0]).size() != 1 || items.size() > 6) return false;
    out = items[0];
    for (size_t k = 1; k < items.size(); ++k) {
        // Lowering makes the comparisons independent of case; items[0] stays outside the loop and
        // so keeps its spelling.
        std::string item = lower(items[k]);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string key = item.substr(0, eq), value = item.substr(eq + 1);
            // Drops blanks around the equals sign, so "Instances = 2" ends as "instances=2". For a
            // key of blanks only, npos + 1 wraps to 0 and the whole key is erased; it then matches
            // no known name and is refused.
            key.erase(key.find_last_not_of(" \t") + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Receives the number but is not used: int_value is called for its range check, and
            // the text itself goes into the result.
            long long n = 0;
            if (key == "instances" && (value == "max" || int_value(value, 1, INT_MAX, &n)))
                item = "instances=" + value;
            else if (key == "rcxtblocks" && int_value(value, 0, INT_MAX, &n))
                item = "rcxtblocks=" + value;
            else
                return false;
        } else if (item != "shared" && item != "not_shared" && item != "us" && item != "ip" &&
                   item != "low" && item != "average" && item != "high") {
            return false;
        }
        out += "," + item;
    }
    return true;
}

// mcm_affinity_options: words of the three groups (mcm_mem_req,
// mcm_mem_pref, mcm_mem_none; mcm_sni_req, mcm_sni_pref, mcm_sni_none;
// mcm_distribute, mcm_accumulate), at most one of each group, any case.
bool mcm_options(const std::string &text, int *packed) {
    // The order is the encoding. A word's position is the number stored for it and also decides
    // its group: 0 to 2 memory, 3 to 5 sni, 6 and 7 the last two. A name moved or inserted would
    // change stored values.
    static const char *const names[] = {"mcm_mem_req",  "mcm_mem_pref", "mcm_mem_none",   "mcm_sni_req",
                                        "mcm_sni_pref", "mcm_sni_none", "mcm_accumulate", "mcm_distribute"};
    // One slot per group; a group with no word keeps mcm_not_given. The slots are packed four bits
    // apart: "mcm_mem_pref mcm_sni_none mcm_distribute" gives 1, 5 and 7, so 1 | 5 << 4 | 7 << 8 =
    // 1873, with MCM_GIVEN added.
    int code[3] = {McmReq::mcm_not_given, McmReq::mcm_not_given, McmReq::mcm_not_given};
    const std::vector<std::string> w = words(text);
    if (w.empty()) return false;
    for (const std::string &word : w) {
        int k = 0;
        while (k < 8 && strcasecmp(word.c_str(), names[k]) != 0) ++k;
        if (k == 8) return false;
        const int group = k < 3 ? 0 : (k < 6 ? 1 : 2);
        if (code[group] != McmReq::mcm_not_given) return false;  // two of one group
        code[group] = k;
    }
    *packed = StepVars::MCM_GIVEN | code[0] | code[1] << 4 | code[2] << 8;
    return true;
}

// Applies one statement to the values: 1, or 0 for a bad value.
int apply(const JcfKeyword &kw, const JcfStatement &st, StepValues &v) {
    // Choices are handled first, then the numeric and structured kinds, and what remains is plain
    // text. On 0 cvparseM gives up the whole job, so a value that was half changed is not used by
    // any step.
    const std::string &val = st.value;
    long long n = 0;
    Limit lim;
    if (kw.kind == JCF_CHOICE) {
        // i is the position in the choices, which is seldom the number a step stores; the cases
        // below translate it where the two differ.
        int i = choice_index(kw.choices, val);
        if (i < 0) return 0;
        switch (kw.code) {
            case K_CHECKPOINT:
                // The first choice gives 2, the same number StepValues starts with.
                v.checkpoint = i == 0 ? 2 : (i == 1 ? 3 : 5);
                break;
            case K_COSCHEDULE:
                v.coschedule = i;
                break;
            case K_RESTART:
                v.restart = i;
                break;
            case K_HOLD:
                // Adding 1 leaves 0 for a step that gave no hold. env_copy is shifted for the same
                // reason, and node_usage by 2.
                v.hold_type = i + 1;
                break;
            case K_JOB_TYPE:
                // Positions 1 and 3 both make a parallel step (1); position 3 also sets mpich.
                // Since mpich is assigned either way, a later job_type statement clears the flag
                // inherited from an earlier step.
                v.step_type = i == 0 ? 0 : (i == 2 ? 4 : 1);
                v.mpich = i == 3;
                break;
            case K_LARGE_PAGE:
                // Choices 0 and 1 share one number, 2 and 3 another, and those after them the
                // last.
                v.large_page = i < 2 ? 3 : (i < 4 ? 1 : 2);
                break;
            case K_NOTIFICATION:
                v.notification = i;
                break;  // always error start never complete
            case K_SMT:
                v.smt = i == 0 ? 1 : (i == 1 ? 0 : 2);
                break;  // yes: on (1), no: off (0), as_is (2)
            case K_VQ_CONNECTION:
                // The stored connections are 0, 1 and 3, so only the third choice needs moving.
                v.vq_connection = i == 2 ? 3 : i;
                break;
            case K_VQ_ROTATE:
                v.vq_rotate = i;
                break;
            case K_VQ_PARTITION_TYPE:
                v.vq_partition_type = i;
                break;
            case K_BULKXFER:
                v.bulkxfer = i == 0;
                break;  // yes no
            case K_ENV_COPY:
                v.env_copy = i + 1;
                break;  // master all
            case K_NODE_USAGE:
                v.node_usage = i + 2;
                break;
            case K_RESTART_FROM_CKPT:
                v.restart_from_ckpt = i;
                break;
            case K_RESTART_ON_SAME_NODES:
                v.restart_on_same_nodes = i;
                break;
            default:
                break;
        }
        return 1;
    }
    switch (kw.kind) {
        case JCF_INT: {
            // For this kind choices holds the range as two numbers, not a list of words, and an
            // entry must have both: "0 100" would accept 100 and refuse 101. One parse then serves
            // the integer keywords below.
            std::vector<std::string> r = words(kw.choices);
            if (!int_value(val, atoll(r[0].c_str()), atoll(r[1].c_str()), &n)) return 0;
            if (kw.code == K_USER_PRIORITY) v.user_priority = (int)n;
            if (kw.code == K_IMAGE_SIZE) v.image_size = n;
            if (kw.code == K_TASKS_PER_NODE) v.tasks_per_node = (int)n;
            if (kw.code == K_TOTAL_TASKS) v.total_tasks = (int)n;
            if (kw.code == K_VQ_SIZE) v.vq_size = (int)n;
            return 1;
        }
        case JCF_TIME_LIMIT:
        case JCF_SIZE_LIMIT:
        case JCF_COUNT_LIMIT:
            // Parsed into a local pair, so a limit changes only when both its parts are valid.
            if (!jcf_limit_value(val.c_str(), kw.kind, &lim.hard, &lim.soft)) return 0;
            switch (kw.code) {
                case K_CPU_LIMIT:
                    v.cpu = lim;
                    break;
                case K_DATA_LIMIT:
                    v.data = lim;
                    break;
                case K_CORE_LIMIT:
                    v.core = lim;
                    break;
                case K_FILE_LIMIT:
                    v.file = lim;
                    break;
                case K_STACK_LIMIT:
                    v.stack = lim;
                    break;
                case K_RSS_LIMIT:
                    v.rss = lim;
                    break;
                case K_NPROC_LIMIT:
                    v.nproc = lim;
                    break;
                case K_LOCKS_LIMIT:
                    v.locks = lim;
                    break;
                case K_JOB_CPU_LIMIT:
                    v.job_cpu = lim;
                    break;
                case K_CKPT_TIME_LIMIT:
                    v.ckpt_time = lim;
                    break;
                case K_AS_LIMIT:
                    v.as = lim;
                    break;
                case K_MEMLOCK_LIMIT:
                    v.memlock = lim;
                    break;
                case K_NOFILE_LIMIT:
                    v.nofile = lim;
                    break;
                case K_WALL_CLOCK_LIMIT:
                    v.wall_clock = lim;
                    // Line and text are kept as written, because cvparseV may later find the limit
                    // above the class's and has to quote it.
                    v.source.wall_clock_line = st.line;
                    v.source.wall_clock_text = val;
                    break;
                default:
                    break;
            }
            return 1;
        case JCF_DATE:
            if (!jcf_date_value(val.c_str(), &n)) return 0;
            v.start_date = n;
            return 1;
        case JCF_NODE: {
            size_t comma = val.find(',');
            long long lo, hi;
            // With no comma, comma is npos and substr yields the whole text. "3" gives 3 to 3 and
            // "2,4" gives 2 to 4; "4,2" is refused because the minimum just read is the lower
            // bound of the maximum.
            if (!int_value(val.substr(0, comma), 1, INT_MAX, &lo)) return 0;
            hi = lo;
            if (comma != std::string::npos && !int_value(val.substr(comma + 1), lo, INT_MAX, &hi)) return 0;
            v.min_nodes = (int)lo;
            v.max_nodes = (int)hi;
            return 1;
        }
        case JCF_LIST:
            // Replaces the inherited list rather than adding to it.
            v.cluster_list = words(val);
            return !v.cluster_list.empty();
        case JCF_ACCEPTED:
            if (kw.code == K_MCM_AFFINITY_OPTIONS) return mcm_options(val, &v.mcm_affinity);
            if (kw.code == K_NETWORK_MPI || kw.code == K_NETWORK_KEMU || kw.code == K_NETWORK_MPI_KEMU) {
                std::string statement;
                if (!network_statement(val, statement)) return 0;
                const char *protocol = kw.code == K_NETWORK_MPI    ? "MPI"
                                       : kw.code == K_NETWORK_KEMU ? "KEMU"
                                                                   : "MPI_KEMU";
                // Each protocol has at most one entry. A step that repeats the statement overrides
                // what it inherited for that protocol and keeps the entries of the others.
                bool replaced = false;
                for (auto &n : v.network)
                    if (n.first == protocol) {
                        n.second = statement;
                        replaced = true;
                    }
                if (!replaced) v.network.emplace_back(protocol, statement);
                return 1;
            }
            // Other keywords of this kind are accepted with whatever value they have and leave the
            // step unchanged.
            return 1;
        default:
            break;
    }
    // Texts.
    if (kw.code != K_COMMENT && kw.code != K_ARGUMENTS && kw.code != K_ENVIRONMENT &&
        kw.code != K_REQUIREMENTS && kw.code != K_PREFERENCES && kw.code != K_DEPENDENCY &&
        kw.code != K_TASK_GEOMETRY && val.empty())
        return 0;
    // Keywords that need a text were refused above when empty. For the others, such as arguments
    // or dependency, an empty value is the way to clear what an earlier step set.
    switch (kw.code) {
        case K_ACCOUNT_NO:
            v.account = val;
            break;
        case K_ARGUMENTS:
            v.arguments = val;
            break;
        case K_CKPT_DIR:
            v.ckpt_dir = val;
            break;
        case K_CKPT_FILE:
            v.ckpt_file = val;
            break;
        case K_CLASS:
            // Class and group must be single words, since cvparseV looks them up as stanza names;
            // the line is kept for its messages.
            if (words(val).size() != 1) return 0;
            v.step_class = val;
            v.source.class_line = st.line;
            break;
        case K_COMMENT:
            v.comment = val;
            break;
        case K_DEPENDENCY:
            v.dependency = val;
            break;
        case K_ENVIRONMENT:
            v.environment = val;
            break;
        case K_ERROR:
            v.error = val;
            break;
        case K_EXECUTABLE:
            v.executable = val;
            break;
        case K_GROUP:
            if (words(val).size() != 1) return 0;
            v.group = val;
            v.source.group_line = st.line;
            break;
        case K_INITIALDIR:
            v.iwd = val;
            break;
        case K_INPUT:
            v.input = val;
            break;
        case K_NOTIFY_USER:
            v.notify_user = val;
            break;
        case K_OUTPUT:
            v.output = val;
            break;
        case K_PREFERENCES:
            v.preferences = val;
            break;
        case K_REQUIREMENTS:
            v.requirements = val;
            break;
        case K_RSET:
            v.rset = val;
            break;
        case K_RESERVATION_ID:
            if (words(val).size() != 1) return 0;
            v.reservation_id = val;
            break;
        case K_SHELL:
            v.shell = val;
            break;
        case K_VQ_PARTITION:
            if (words(val).size() != 1) return 0;
            v.vq_partition = val;
            break;
        case K_VQ_REQUIREMENTS:
            v.vq_requirements = val;
            break;
        case K_VQ_SHAPE: {
            // XxYxZ, each side a positive number.
            int d[3] = {0, 0, 0};
            // Catches anything after the third number. "4x4x8" converts three items and passes,
            // "4x4x8x" converts four and "4x4" only two, so both are refused. Lowering the text
            // first lets "4X4X8" through as well.
            char tail = 0;
            const std::string shape = lower(val);
            if (sscanf(shape.c_str(), "%dx%dx%d%c", &d[0], &d[1], &d[2], &tail) != 3) return 0;
            if (d[0] < 1 || d[1] < 1 || d[2] < 1) return 0;
            for (int k = 0; k < 3; ++k) v.vq_shape[k] = d[k];
            break;
        }
        case K_STEP_NAME:
            v.step_name = val;
            break;
        case K_CKPT_EXECUTE_DIR:
            v.ckpt_execute_dir = val;
            break;
        case K_RESOURCES: {
            std::vector<CvResourceEntry> entries;
            if (cv_parse_resource_statement(val.c_str(), entries) != 0 || entries.empty()) return 0;
            // A resources statement replaces the inherited list as a whole; it does not add to it.
            v.resources.clear();
            for (const CvResourceEntry &e : entries) {
                if (e.name_flags != 0 || e.amount_flags != 0) return 0;
                v.resources.emplace_back(e.name.chars(), (long long)e.amount);
            }
            break;
        }
        case K_TASK_GEOMETRY: {
            // Empty: the step has none (a step after one that had).
            std::vector<std::vector<int>> groups;
            if (!val.empty() && !geometry_value(val, groups)) return 0;
            // Text and groups are set together, and only once the text has been parsed. The
            // statement is kept for the check at the queue.
            v.task_geometry = val;
            v.geometry = groups;
            v.geometry_statement = st;
            break;
        }
        case K_BLOCKING: {
            // The stored value 1 stands for unlimited, so a written factor starts at 2 and "1" is
            // refused.
            long long factor = 0;
            if (strcasecmp(val.c_str(), "unlimited") == 0)
                v.blocking = 1;
            else if (int_value(val, 2, INT_MAX, &factor))
                v.blocking = (int)factor;
            else
                return 0;
            v.blocking_statement = st;
            break;
        }
        default:
            break;
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- values

int jcf_time_value(const char *text, long long *seconds) {
    // Reads seconds, minutes:seconds or hours:minutes:seconds and writes the result only on
    // success.
    if (!text || !*text) return 0;
    long long parts[3];
    int n = 0;
    const char *p = text;
    for (;;) {
        // A digit must start each part, which refuses signs, blanks and empty parts such as
        // "1::5". With three parts already read, a fourth is refused too.
        if (!isdigit((unsigned char)*p) || n == 3) return 0;
        long long v = 0;
        while (isdigit((unsigned char)*p)) {
            v = v * 10 + (*p++ - '0');
            // Keeps the multiplication by 10 from overflowing, and is low enough that the sum in
            // seconds fits as well, even with hours in the first part.
            if (v > 1000000000000LL) return 0;
        }
        parts[n++] = v;
        if (*p == '\0') break;
        if (*p != ':') return 0;
        ++p;
    }
    long long s = 0;
    // Each step turns the sum so far into the next smaller unit: "1:30:00" goes 1, 90, 5400.
    for (int i = 0; i < n; ++i) s = s * 60 + parts[i];
    // Only the leading part may reach 60. "90:00" is 5400 seconds, but "1:75" and "1:60:00" are
    // refused.
    if (n > 1 && (parts[n - 1] >= 60 || (n == 3 && parts[1] >= 60))) return 0;
    *seconds = s;
    return 1;
}

int jcf_size_value(const char *text, long long *bytes) {
    // Testing the first character refuses empty text, a sign and a leading blank, which strtoll
    // would have let through.
    if (!text || !isdigit((unsigned char)*text)) return 0;
    char *end;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (errno) return 0;
    // Whatever follows the digits is the unit, in any case. No unit matches the empty first entry
    // and means bytes.
    std::string unit = lower(end);
    // The factors are in bytes, with a word (w) counted as four: "2kw" is 2 * 4096 = 8192.
    struct {
        const char *name;
        long long factor;
    } units[] = {{"", 1},           {"b", 1},          {"w", 4},          {"kb", 1LL << 10},
                 {"kw", 4LL << 10}, {"mb", 1LL << 20}, {"mw", 4LL << 20}, {"gb", 1LL << 30},
                 {"gw", 4LL << 30}, {"tb", 1LL << 40}, {"pb", 1LL << 50}, {"eb", 1LL << 60}};
    for (const auto &u : units) {
        if (unit != u.name) continue;
        // Dividing the maximum avoids the overflow that multiplying first would cause. For "eb"
        // the quotient is 7, so "7eb" is accepted and "8eb" refused.
        if (n > LLONG_MAX / u.factor) return 0;
        *bytes = n * u.factor;
        return 1;
    }
    return 0;
}

int jcf_limit_value(const char *text, int kind, long long *hard, long long *soft) {
    if (!text) return 0;
    // The text is "hard" or "hard,soft". Both results are written only at the end, after each part
    // and their order have been checked.
    std::string t(text);
    size_t comma = t.find(',');
    std::string parts[2] = {t.substr(0, comma),
                            comma == std::string::npos ? std::string() : t.substr(comma + 1)};
    long long v[2] = {-1, -1};
    for (int i = 0; i < (comma == std::string::npos ? 1 : 2); ++i) {
        std::vector<std::string> w = words(parts[i]);
        // Exactly one word per part: "10," fails on its empty second part, and "10 20" fails for
        // having two words.
        if (w.size() != 1) return 0;
        if (strcasecmp(w[0].c_str(), "unlimited") == 0 || strcasecmp(w[0].c_str(), "rlim_infinity") == 0) {
            v[i] = CV_RLIM_INFINITY;
            continue;
        }
        // A kind other than time or size is read as a plain count from 0 up.
        bool ok = kind == JCF_TIME_LIMIT   ? jcf_time_value(w[0].c_str(), &v[i])
                  : kind == JCF_SIZE_LIMIT ? jcf_size_value(w[0].c_str(), &v[i])
                                           : int_value(w[0], 0, LLONG_MAX, &v[i]);
        if (!ok) return 0;
    }
    // A single value sets both limits: "10" gives 10 and 10, "20,10" gives hard 20 and soft 10,
    // and "10,20" is refused.
    if (comma == std::string::npos) v[1] = v[0];
    if (v[1] > v[0]) return 0;  // a soft limit above the hard one
    *hard = v[0];
    *soft = v[1];
    return 1;
}

int jcf_date_value(const char *text, long long *when) {
    std::vector<std::string> w = words(text ? text : "");
    if (w.empty() || w.size() > 2) return 0;
    // Without a time of day the date means midnight at its start.
    std::string date = w[0], tod = w.size() == 2 ? w[1] : std::string("00:00");
    // The two words may come in either order; a colon in the first one shows that it is the time.
    if (w.size() == 2 && w[0].find(':') != std::string::npos) std::swap(date, tod);
    // The time parts start at 0 because sscanf leaves ss alone when only hours and minutes are
    // given.
    int mon, day, year, hh = 0, mm = 0, ss = 0;
    char extra;
    // The result counts converted items, so trailing text fills extra and makes it 4, which is
    // refused. The time below uses the same test.
    if (sscanf(date.c_str(), "%d/%d/%d%c", &mon, &day, &year, &extra) != 3) return 0;
    int got = sscanf(tod.c_str(), "%d:%d:%d%c", &hh, &mm, &ss, &extra);
    if (got != 2 && got != 3) return 0;
    // A year below 100 is taken in this century: 30 becomes 2030. This has to precede the
    // subtraction of 1900 that struct tm needs.
    if (year < 100) year += 2000;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
        ss > 59)
        return 0;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // Lets mktime work out whether daylight saving time applies on that day; the date is read as
    // local time.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime does not refuse a day the month lacks but moves on into the next month, so a changed
    // day of the month reveals it.
    if (t == (time_t)-1 || tm.tm_mday != day) return 0;  // 02/31 and the like
    *when = (long long)t;
    return 1;
}

// ---------------------------------------------------------------- parsing

int cvparseM(const char *path, JcfParse &out, const JcfContext &ctx, CvError **err) {
    *err = nullptr;
    // Set before the file is opened, since every message below quotes it. The result is 0 with the
    // job in out, or -1 with an error in *err; out.job is assigned only on success.
    out.path = path ? path : "";
    out.steps.clear();
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (!fp) {
        *err = new CvError(kMsg, 1, nullptr, 61, 8,
                           "%1$s: 2512-967 Cannot open the job command file %2$s: %3$s.\n",
                           ctx.program.c_str(), out.path.c_str(), strerror(errno));
        return -1;
    }
    std::vector<int> bad;
    std::vector<JcfStatement> statements;
    // The kind decides whether the statements are read at all: an NQS script is not passed to
    // read_ravlin_file.
    int kind = type_of_input_file(fp);
    nls_check_file(fp, &bad);
    int rc = kind == JCF_NQS_FILE ? 0 : read_ravlin_file(fp, statements);
    // Closed before the results are judged, so that none of the error returns below has to do it.
    fclose(fp);
    if (kind == JCF_NQS_FILE) {
        *err = new CvError(kMsg, 1, nullptr, 61, 10, "%1$s: 2512-969 %2$s: NQS scripts are not supported.\n",
                           ctx.program.c_str(), out.path.c_str());
        return -1;
    }
    if (!bad.empty()) {
        *err = new CvError(kMsg, 1, nullptr, 61, 9,
                           "%1$s: 2512-968 %2$s, line %3$d: The statement holds characters not in the ASCII "
                           "character set.\n",
                           ctx.program.c_str(), out.path.c_str(), bad[0]);
        return -1;
    }
    if (rc != 0) {
        *err = new CvError(kMsg, 1, nullptr, 61, 8,
                           "%1$s: 2512-967 Cannot open the job command file %2$s: %3$s.\n",
                           ctx.program.c_str(), out.path.c_str(), strerror(errno));
        return -1;
    }

    // One set of values serves the whole file. Statements change it and queue statements make
    // steps from it, without a reset in between.
    StepValues v;
    v.iwd = ctx.cwd;
    v.shell = ctx.shell;
    CvPasswd pw;
    // The shell comes from the context first, then from the user's password entry, and last from
    // the fallback below.
    if (v.shell.empty() && !ctx.user.empty() && cv_getpwnam(ctx.user.c_str(), pw) == 0)
        v.shell = pw.shell.chars();
    if (v.shell.empty()) v.shell = "/bin/sh";
    // Owned here until it is handed to out at the end, so each error return from now on has to
    // delete it.
    Job *job = new Job();
    std::string job_name;
    // Used as the executable of steps that name none. A relative path is joined to the working
    // directory, so "a.cmd" in "/work" becomes "/work/a.cmd"; a remote job uses the executable
    // given in the context instead.
    const std::string script_path =
        ctx.remote && !ctx.executable.empty()
            ? ctx.executable
            : (out.path[0] == '/' || ctx.cwd.empty() ? out.path : ctx.cwd + "/" + out.path);
    // Statements take effect in file order. Those after the last queue statement are still
    // checked, but change no step; the job name and the cluster files belong to the job and count
    // wherever they stand.
    for (const JcfStatement &st : statements) {
        const JcfKeyword *kw = jcf_find_keyword(st.keyword.c_str());
        // A builder keyword is in the table but is refused here just like an unknown one.
        if (!kw || kw->kind == JCF_BUILDER) {
            *err = new CvError(kMsg, 1, nullptr, 61, 1,
                               "%1$s: 2512-960 %2$s, line %3$d: The keyword \"%4$s\" is not known.\n",
                               ctx.program.c_str(), out.path.c_str(), st.line, st.keyword.c_str());
            delete job;
            return -1;
        }
        if (kw->code == K_QUEUE) {
            if (!st.value.empty()) {
                *err = statement_error(ctx, out.path, st);
                delete job;
                return -1;
            }
            // A step's own task geometry replaces the blocking an earlier
            // step left, and its own blocking an earlier geometry: the two
            // describe the same thing.
            const bool geometry_here = v.geometry_statement.line > v.step_start_line;
            const bool blocking_here = v.blocking_statement.line > v.step_start_line;
            if (geometry_here && !blocking_here && !v.task_geometry.empty()) v.blocking = 0;
            if (blocking_here && !geometry_here && v.blocking != 0) {
                v.task_geometry.clear();
                v.geometry.clear();
            }
            // Moved forward only now, because the two comparisons above need the line of the
            // previous queue statement.
            v.step_start_line = st.line;
            // Blocking places total_tasks tasks, at most the factor per
            // machine in a round; a task geometry names every task of a
            // parallel step.
            if (v.blocking != 0 && (v.total_tasks == 0 || v.blocking > v.total_tasks || v.step_type != 1)) {
                *err = statement_error(ctx, out.path, v.blocking_statement);
                delete job;
                return -1;
            }
            // Both can still be set here only when the step gave both itself; the error then names
            // the geometry statement.
            if (!v.task_geometry.empty() && (v.step_type != 1 || v.blocking != 0)) {
                *err = statement_error(ctx, out.path, v.geometry_statement);
                delete job;
                return -1;
            }
            Step *step = make_step(v, script_path);
            // The count is taken before the step is added, so numbering starts at 0.
            step->set_number(job->stepCount());
            job->addStep(step);
            // One entry per step, in step order: cvparseV finds a step's entry by its position.
            out.steps.push_back(v.source);
            continue;
        }
        if (kw->code == K_CLUSTER_INPUT_FILE || kw->code == K_CLUSTER_OUTPUT_FILE) {
            // A job-wide pair of paths: "local path, remote path".
            Vector<string> &list =
                kw->code == K_CLUSTER_INPUT_FILE ? job->clusterInputFiles() : job->clusterOutputFiles();
            std::string entry;
            // The maximum applies to the input list and the output list separately, as list refers
            // to just one of them.
            if (!cluster_file_entry(st.value, entry) || list.size() >= kMaxClusterFiles) {
                *err = statement_error(ctx, out.path, st);
                delete job;
                return -1;
            }
            list.insert(string(entry.c_str()));
            continue;
        }
        if (kw->code == K_JOB_NAME) {
            if (st.value.empty()) {
                *err = statement_error(ctx, out.path, st);
                delete job;
                return -1;
            }
            // Only remembered here and set on the job after the loop, so a later job_name
            // statement replaces an earlier one.
            job_name = st.value;
            continue;
        }
        if (!apply(*kw, st, v)) {
            *err = statement_error(ctx, out.path, st);
            delete job;
            return -1;
        }
    }
    // Values alone make no step; without a queue statement the job would be empty.
    if (job->stepCount() == 0) {
        *err = new CvError(kMsg, 1, nullptr, 61, 7,
                           "%1$s: 2512-966 %2$s: There is no queue statement in the job command file.\n",
                           ctx.program.c_str(), out.path.c_str());
        delete job;
        return -1;
    }
    job->set_name(string(job_name.c_str()));
    // A context with neither a number nor a host leaves the job without identification. The id
    // needs the host: host "node1" and number 42 give "node1.42".
    if (ctx.job_number > 0 || !ctx.schedd_host.empty()) {
        job->set_number(ctx.job_number);
        job->set_schedd_host(string(ctx.schedd_host.c_str()));
        if (!ctx.schedd_host.empty()) {
            string id;
            id.sprintf("%s.%d", ctx.schedd_host.c_str(), ctx.job_number);
            job->set_id(id);
        }
    }
    // From here on the job belongs to whoever holds out.
    out.job = job;
    return 0;
}

namespace {

bool listed(const std::vector<string> &list, const std::string &name) {
    // An exact comparison that respects case. An empty list holds nobody, so a caller for whom an
    // empty list means everybody must test for that itself.
    for (const string &s : list)
        if (name == s.chars()) return true;
    return false;
}

// A step that gives no wall-clock limit runs under its class's: the class
// limit bounds what a step may ask and stands in where it asks none (a
// class limit below 0 is none).
void take_class_wall_clock(StepVars *sv, int64_t hard, int64_t soft) {
    // A step with a limit of its own, even 0, keeps it.
    if (sv->_wall_clock_limit.hard() != -1 || hard < 0) return;
    sv->_wall_clock_limit.set_hard(hard);
    // The soft limit is held to the range 0 to hard: with hard 3600, a class soft limit of 3000 is
    // kept, while -1 or 4000 gives 3600.
    sv->_wall_clock_limit.set_soft(soft >= 0 && soft <= hard ? soft : hard);
}

}  // namespace

// Checks the steps made by cvparseM against the configuration and fills in missing wall-clock
// limits from their classes. It stops at the first error, when earlier steps may already have been
// given their limits; the job stays in the argument either way. Without a job it returns -1 and
// leaves *err null.
int cvparseV(JcfParse &in, const JcfContext &ctx, CvError **err) {
    *err = nullptr;
    if (!in.job) return -1;
    UiLink<Step> *cur;
    int i = 0;
    // The position advances in the loop header, so it stays in step with in.steps when the body
    // leaves early with continue.
    for (Step *s = in.job->getFirstStep(cur); s; s = in.job->getNextStep(cur), ++i) {
        JobStep *step = dynamic_cast<JobStep *>(s);
        if (!step) continue;
        StepVars *sv = step->stepVars();
        // A step without an entry gets an empty one. The reference keeps the temporary alive for
        // the rest of the round.
        const JcfStepSource &src = i < (int)in.steps.size() ? in.steps[i] : JcfStepSource();
        std::string cls = sv->_step_class.chars(), grp = sv->_group.chars();
        // A step that named no group is not looked up, and without a configuration there is
        // nothing to compare with.
        if (grp != "No_Group" && CvConfigTree::is_configured()) {
            CvStanza *g = CvConfigTree::find_stanza(grp.c_str(), CV_GROUP_STANZA);
            if (!g) {
                *err =
                    new CvError(kMsg, 1, nullptr, 61, 5,
                                "%1$s: 2512-964 %2$s, line %3$d: %4$s = %5$s: the group is not configured.\n",
                                ctx.program.c_str(), in.path.c_str(), src.group_line, "group", grp.c_str());
                return -1;
            }
            // The stanza was needed only to show that the group exists, so its reference is given
            // back at once.
            g->rel_ref("cvparseV");
        }
        // Without a configuration the class checks are skipped and the step stays as parsed.
        if (!CvConfigTree::is_configured()) continue;
        if (cls == "No_Class") {
            // A step that names no class is limited by the No_Class stanza,
            // else by the "default" class stanza.
            CvStanza *c = CvConfigTree::find_stanza("No_Class", CV_CLASS_STANZA);
            if (!c) c = CvConfigTree::find_stanza("default", CV_CLASS_STANZA);
            if (c) {
                int64_t ch = -1, cs = -1;
                c->get_limit(KW_WALL_CLOCK_LIMIT, &ch, &cs);
                c->rel_ref("cvparseV");
                take_class_wall_clock(sv, ch, cs);
            }
            continue;
        }
        CvStanza *c = CvConfigTree::find_stanza(cls.c_str(), CV_CLASS_STANZA);
        if (!c) {
            *err = new CvError(kMsg, 1, nullptr, 61, 3,
                               "%1$s: 2512-962 %2$s, line %3$d: %4$s = %5$s: the class is not configured.\n",
                               ctx.program.c_str(), in.path.c_str(), src.class_line, "class", cls.c_str());
            return -1;
        }
        // References to the stanza's lists, not copies, so they must not be used after the stanza
        // is released below.
        const std::vector<string> &iu = c->get_list(KW_INCLUDE_USERS), &eu = c->get_list(KW_EXCLUDE_USERS),
                                  &ig = c->get_list(KW_INCLUDE_GROUPS), &eg = c->get_list(KW_EXCLUDE_GROUPS);
        // An empty include list admits everybody, and an exclude list overrides an include list: a
        // user named in both is refused. User and group must each pass.
        bool open = (iu.empty() || listed(iu, ctx.user)) && !listed(eu, ctx.user) &&
                    (ig.empty() || listed(ig, grp)) && !listed(eg, grp);
        long long hard = -1, soft = -1;
        int64_t ch = -1, cs = -1;
        c->get_limit(KW_WALL_CLOCK_LIMIT, &ch, &cs);
        hard = sv->_wall_clock_limit.hard();
        soft = sv->_wall_clock_limit.soft();
        // Released once the access result and the limits are held in local variables, so the two
        // error returns below need no release of their own.
        c->rel_ref("cvparseV");
        if (!open) {
            *err = new CvError(
                kMsg, 1, nullptr, 61, 4,
                "%1$s: 2512-963 %2$s, line %3$d: %4$s = %5$s: the class is not open to user %6$s of "
                "group %7$s.\n",
                ctx.program.c_str(), in.path.c_str(), src.class_line, "class", cls.c_str(), ctx.user.c_str(),
                grp.c_str());
            return -1;
        }
        // Both of the step's limits are compared with the class's hard limit, and equality is
        // allowed: with 3600, a step asking 3600 passes and 3601 is refused. A step that asked for
        // none holds -1 and passes.
        if (ch >= 0 && (hard > ch || soft > ch)) {
            char limit[32];
            snprintf(limit, sizeof limit, "%lld", (long long)ch);
            *err = new CvError(
                kMsg, 1, nullptr, 61, 6,
                "%1$s: 2512-965 %2$s, line %3$d: %4$s = %5$s: above the limit %6$s of class %7$s.\n",
                ctx.program.c_str(), in.path.c_str(), src.wall_clock_line, "wall_clock_limit",
                src.wall_clock_text.c_str(), limit, cls.c_str());
            return -1;
        }
        // Comes after the comparison, which is meant for what the step itself asked.
        take_class_wall_clock(sv, ch, cs);
    }
    return 0;
}
