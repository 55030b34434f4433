// The job and machine model: initial values, setters, configuration
// contexts, step locks, the checkpoint record, scheduling reasons and a job
// with its steps on the wire.
#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cvapi/base/Printer.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/CvConfig.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Captures what dprintfx writes while the test runs.
using CapturePrinter = testutil::LogCapture;

// Compares only the end of each line, since the front carries a prefix that the callers do not
// spell out. The size check must come first: for a line shorter than the tail the unsigned
// subtraction would wrap, and compare() would throw. The tail has to include the line's "\n".
bool has_line_ending(const std::vector<std::string> &lines, const std::string &tail) {
    for (const std::string &l : lines)
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}

// Checks a limit that nobody has set: both values are -1, while the resource code and sub-type are
// already right. The text in `what` names the group in a failure message, since the loops below
// report the same source line for every limit.
void expect_limit(const CvLimit &l, int resource, int sub_type, const char *what) {
    EXPECT_EQ(l.resource_code(), resource) << what;
    EXPECT_EQ(l.hard(), -1) << what;
    EXPECT_EQ(l.soft(), -1) << what;
    EXPECT_EQ(l.sub_type(), sub_type) << what;
}

// ------------------------------------------------------------ initial values

TEST(StepVarsTest, InitialValues) {
    // The object is const, so the checks below go through reading accessors alone. The last check
    // on the seldom part depends on that.
    const StepVars v;
    for (const string *s : {&v._step_class, &v._account, &v._group, &v._shell, &v._iwd, &v._input, &v._output,
                            &v._error, &v._notify_user, &v._requirements})
        EXPECT_STREQ(s->chars(), "");
    for (const RareString *s :
         {&v.seldom()._ckpt_dir, &v.seldom()._ckpt_file, &v._comment, &v._preferences, &v._dependency,
          &v.seldom()._rset, &v.seldom()._vq_partition, &v.seldom()._vq_requirements,
          &v.seldom()._cluster_option, &v._user_step_data._text, &v.seldom()._dstg_dependency})
        EXPECT_STREQ(s->chars(), "");
    EXPECT_EQ(v._checkpoint, 2);
    EXPECT_EQ(v.seldom()._ckpt_interval, 0);
    // Index -1 together with a null environment is the state of a step that refers to no
    // environment.
    EXPECT_EQ(v._env_ref.index(), -1);
    EXPECT_EQ(v._env_ref.env(), nullptr);
    EXPECT_EQ(v._image_size, 0);
    EXPECT_EQ(v.seldom()._large_page, 0);
    EXPECT_EQ(v._hold_type, 0);
    EXPECT_EQ(v._notification, 3);
    EXPECT_EQ(v._start_date, 0);
    EXPECT_EQ(v._user_priority, 50);
    EXPECT_EQ(v._disk, 0);
    for (int x :
         {v._blocking, v.seldom()._distribution, v._smt_required, v._mcm_affinity, v.seldom()._dstg_flags,
          v.seldom()._vq_connection, v.seldom()._vq_size, v.seldom()._vq_rotate, v._user_step_data._value})
        EXPECT_EQ(x, 0);
    // One flag bit is already set in a new step, which is why the round trip test below combines
    // its own flag with 0x10 instead of assigning it alone.
    EXPECT_EQ(v._flags, 0x10);
    EXPECT_EQ(v._vq_shape.x() + v._vq_shape.y() + v._vq_shape.z(), 0);
    EXPECT_EQ(v.seldom()._cluster_list.size(), 0);
    // A capacity of 0 means that an unused list has reserved no room for entries; the increment is
    // known before the first insert.
    EXPECT_EQ(v.seldom()._cluster_list.capacity(), 0);
    EXPECT_EQ(v.seldom()._cluster_list.increment(), 5);
    EXPECT_EQ(v.seldom()._cluster_metric, 2);
    EXPECT_FALSE(v.hasSeldomPart()) << "reading makes no part";

    // view() gives a limit to look at even where the step holds no object for it. The addresses
    // are used after this statement, so what view() refers to has to outlive the call.
    const ProcessLimit *first[] = {
        &v._core_limit.view(),     &v._cpu_limit.view(),   &v._data_limit.view(),
        &v._nproc_limit.view(),    &v._locks_limit.view(), &v._sigpending_limit.view(),
        &v._msgqueue_limit.view(), &v._nice_limit.view(),  &v._file_limit.view(),
        &v._rss_limit.view(),      &v._stack_limit.view()};
    // Paired with the array above by position: _core_limit has code 4, _cpu_limit 0, _data_limit 2
    // and so on. Reorder both or neither.
    const int first_codes[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3};
    for (int i = 0; i < 11; ++i) expect_limit(*first[i], first_codes[i], CV_PROCESS_LIMIT, "first limits");
    const CvLimit *limits[] = {&v._ckpt_time_limit.view(), &v._job_cpu_limit.view(),
                               &v._wall_clock_limit.view(), &v._default_wall_clock_limit.view()};
    // The wall clock limit and its default share code 18, so the resource code alone does not tell
    // these two fields apart.
    const int limit_codes[] = {19, 17, 18, 18};
    for (int i = 0; i < 4; ++i) expect_limit(*limits[i], limit_codes[i], CV_LIMIT, "limits");
    const ProcessLimit *initial[] = {&v._initial_core_limit.view(), &v._initial_cpu_limit.view(),
                                     &v._initial_data_limit.view(), &v._initial_file_limit.view(),
                                     &v._initial_rss_limit.view(),  &v._initial_stack_limit.view()};
    // The initial limits carry the same codes as the ordinary limits of the same resource, for
    // example 4 for core and 0 for CPU.
    const int initial_codes[] = {4, 0, 2, 1, 5, 3};
    for (int i = 0; i < 6; ++i)
        expect_limit(*initial[i], initial_codes[i], CV_PROCESS_LIMIT, "initial limits");
    // Passed without view(): the field itself also converts to a CvLimit for reading.
    expect_limit(v._initial_wall_clock_limit, 18, CV_LIMIT, "initial wall clock");
}

TEST(StepVarsTest, ProcessLimitConstruction) {
    ProcessLimit p(CvLimit::LIMIT_CPU);
    EXPECT_EQ(p.resource_code(), 0);
    EXPECT_EQ(p.hard(), -1);
    EXPECT_EQ(p.soft(), -1);
    EXPECT_STREQ(p.label().chars(), "CPU");
    EXPECT_STREQ(p.units().chars(), "seconds");
    EXPECT_EQ(p._applied, 0);
    EXPECT_EQ(p._error, 0);
    CvLimit w(CvLimit::LIMIT_WALL_CLOCK);
    EXPECT_STREQ(w.label().chars(), "WALL_CLOCK");
    // The cast forces a code that has no texts. Label and units must then be empty strings, not
    // null, because callers use chars() directly.
    CvLimit odd(static_cast<CvLimit::resource>(14));
    EXPECT_STREQ(odd.label().chars(), "");
    EXPECT_STREQ(odd.units().chars(), "");
    // The texts follow the code a limit carries, also one it was decoded
    // with.
    CvLimit wall(CvLimit::LIMIT_WALL_CLOCK), into(CvLimit::LIMIT_NPROC);
    wall.set_hard(60);
    // One stream serves both directions: route() writes first, decode() turns the stream round to
    // its beginning, and the same route() call then reads. The other round trips here work the
    // same way.
    CvMemStream m;
    ASSERT_EQ(1, wall.route(m));
    m.decode();
    // The receiving limit was built for NPROC. Decoding replaces its resource code as well as its
    // values, so the label must be looked up from the current code and not kept from construction.
    ASSERT_EQ(1, into.route(m));
    EXPECT_EQ(into.hard(), 60);
    EXPECT_STREQ(into.label().chars(), "WALL_CLOCK");
    EXPECT_STREQ(into.units().chars(), "seconds");
}

TEST(StepVarsTest, RoundTripKeepsChangedValues) {
    StepVars v;
    v._step_class = "long";
    v._account = "proj";
    v._flags = 0x10 | StepVars::SV_COSCHEDULE;
    v._start_date = 1700000000LL;
    // Hard and soft get different values, so that a swap of the two on the wire would be noticed.
    v._wall_clock_limit.set_hard(3600);
    v._wall_clock_limit.set_soft(3000);
    v._vq_shape.set(1, 2, 3);
    // seldomPart() is the writing access and makes the part when there is none; seldom() only
    // reads and answers defaults without one.
    v.seldomPart()._cluster_list.insert(string("c1"));
    v._user_step_data._text = "mine";
    CvMemStream m;
    ASSERT_EQ(1, v.route(m));
    m.decode();
    StepVars back;
    ASSERT_EQ(1, back.route(m));
    EXPECT_STREQ(back._step_class.chars(), "long");
    EXPECT_STREQ(back._account.chars(), "proj");
    // The initial 0x10 and the flag added above give 0x30 together.
    EXPECT_EQ(back._flags, 0x30);
    EXPECT_EQ(back._start_date, 1700000000LL);
    EXPECT_EQ(back._wall_clock_limit.hard(), 3600);
    EXPECT_EQ(back._wall_clock_limit.soft(), 3000);
    // This limit was left alone. It has the same resource code as the wall clock limit set to
    // 3600, so a decoder that matched limits by that code could put the value in the wrong field.
    EXPECT_EQ(back._default_wall_clock_limit.hard(), -1);
    EXPECT_EQ(back._vq_shape.z(), 3);
    ASSERT_EQ(back.seldom()._cluster_list.size(), 1);
    EXPECT_STREQ(back.seldom()._cluster_list[0].chars(), "c1");
    EXPECT_STREQ(back._user_step_data._text.chars(), "mine");
    EXPECT_EQ(back._user_priority, 50);
}

// A step's limits hold an object only while one of their values is set:
// every limit travels all the same, and a step read back from the wire
// keeps objects only for the limits that were set there.
TEST(StepVarsTest, ALimitHoldsAnObjectOnlyWhileItHasAValue) {
    StepVars v;
    EXPECT_FALSE(v._cpu_limit.held());
    // Without an object the field still answers for itself: -1 for the values, and its own
    // resource code and label, which therefore cannot be stored in the object alone.
    EXPECT_EQ(v._cpu_limit.hard(), -1);
    EXPECT_EQ(v._cpu_limit.resource_code(), CvLimit::LIMIT_CPU);
    EXPECT_STREQ(v._cpu_limit.labelText(), "CPU");
    EXPECT_FALSE(v._cpu_limit.held()) << "reading makes no object";
    v._cpu_limit.set_hard(-1);
    EXPECT_FALSE(v._cpu_limit.held()) << "setting the default makes no object";
    v._cpu_limit.set_hard(100);
    v._cpu_limit.set_soft(90);
    EXPECT_TRUE(v._cpu_limit.held());
    // The object may go only when both values are back at -1. Here the hard value is cleared while
    // the soft one is still 90, so dropping the object now would lose the 90.
    v._cpu_limit.set_hard(-1);
    EXPECT_TRUE(v._cpu_limit.held()) << "the soft value is still set";
    v._cpu_limit.set_soft(-1);
    EXPECT_FALSE(v._cpu_limit.held()) << "both values cleared";
    // One limit has only its soft value and the other only its hard value, so each half is shown
    // to travel without the other.
    v._wall_clock_limit.set_soft(3000);
    v._nofile_limit.set_hard(1024);

    CvMemStream m;
    ASSERT_EQ(1, v.route(m));
    m.decode();
    StepVars back;
    ASSERT_EQ(1, back.route(m));
    EXPECT_EQ(back._wall_clock_limit.soft(), 3000);
    EXPECT_EQ(back._wall_clock_limit.hard(), -1);
    EXPECT_EQ(back._nofile_limit.hard(), 1024);
    EXPECT_EQ(back._nofile_limit.resource_code(), CvLimit::LIMIT_NOFILE);
    EXPECT_TRUE(back._wall_clock_limit.held());
    EXPECT_TRUE(back._nofile_limit.held());
    // The CPU limit is in this list although it held an object earlier: it was cleared before
    // encoding and must arrive like one never set. The initial and default wall clock limits must
    // also stay without an object, although the wall clock limit itself was set.
    const bool others[] = {back._cpu_limit.held(),
                           back._core_limit.held(),
                           back._data_limit.held(),
                           back._file_limit.held(),
                           back._stack_limit.held(),
                           back._rss_limit.held(),
                           back._job_cpu_limit.held(),
                           back._ckpt_time_limit.held(),
                           back._initial_cpu_limit.held(),
                           back._initial_wall_clock_limit.held(),
                           back._default_wall_clock_limit.held()};
    for (bool held : others) EXPECT_FALSE(held);
    // A limit read back with a value it then loses gives its object up.
    back._wall_clock_limit.set_soft(-1);
    EXPECT_FALSE(back._wall_clock_limit.held());
}

// The requests most steps leave at their defaults live in a part made on
// first use. Reading, decoding, storing or copying a default value makes no
// part; a value off the default makes it, travels as before and replaces
// the one the part held, also with the default again.
TEST(StepVarsTest, TheSeldomPartIsMadeOnlyForAValueOffItsDefault) {
    StepVars plain;
    EXPECT_FALSE(plain.hasSeldomPart());
    EXPECT_EQ(plain.seldom()._cluster_metric, 2);
    EXPECT_EQ(plain.seldom()._network.size(), 0);
    // fetch() hands out an element that the test releases with deallocate(). Asking for a seldom
    // field by name is a read too and must not make the part.
    Element *size = plain.fetch("VqSize");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->to_int(), 0);
    size->deallocate();
    // The element is handed over to insert() and not released here, unlike one obtained from
    // fetch().
    EXPECT_EQ(1, plain.insert(CV_SV_VQ_SIZE, Element::allocate_int(0)));
    EXPECT_EQ(1, plain.insert(CV_SV_CLUSTER_OPTION, Element::allocate_string("")));
    EXPECT_FALSE(plain.hasSeldomPart()) << "storing a default";

    CvMemStream wire;
    ASSERT_EQ(1, plain.route(wire));
    // The encoding of an all-default step is kept; near the end of the test it is decoded into a
    // step that does have a part.
    const std::string defaults(wire.data(), wire.size());
    wire.decode();
    StepVars back;
    ASSERT_EQ(1, back.route(wire));
    EXPECT_FALSE(back.hasSeldomPart()) << "every seldom field travelled with its default";
    StepVars copied;
    copied.copy_fields(back);
    EXPECT_FALSE(copied.hasSeldomPart()) << "copying defaults";

    StepVars set;
    // The first call makes the part and the following calls reach the same one, so the values add
    // up in one object.
    set.seldomPart()._vq_size = 512;
    set.seldomPart()._cluster_metric = 1;
    // The commas belong to the text: this is one entry of the list, and its size is checked as 1
    // after the round trip.
    set.seldomPart()._network.insert(string("MPI:sn_single,not_shared,US,HIGH"));
    set.seldomPart()._ckpt_execute_dir = "/ckpt/run";
    set.seldomPart()._cluster_list.insert(string("east"));
    CvMemStream first;
    ASSERT_EQ(1, set.route(first));
    first.decode();
    StepVars got;
    ASSERT_EQ(1, got.route(first));
    ASSERT_TRUE(got.hasSeldomPart());
    EXPECT_EQ(got.seldom()._vq_size, 512);
    EXPECT_EQ(got.seldom()._cluster_metric, 1);
    ASSERT_EQ(got.seldom()._network.size(), 1);
    EXPECT_STREQ(got.seldom()._network[0].chars(), "MPI:sn_single,not_shared,US,HIGH");
    EXPECT_STREQ(got.seldom()._ckpt_execute_dir.chars(), "/ckpt/run");
    ASSERT_EQ(got.seldom()._cluster_list.size(), 1);
    Element *net = got.fetch("Network");
    ASSERT_NE(net, nullptr);
    // A list field is fetched as an array element even when it has a single entry.
    EXPECT_EQ(net->type(), CV_STRING_ARRAY);
    net->deallocate();
    StepVars copy;
    copy.copy_fields(got);
    EXPECT_EQ(copy.seldom()._vq_size, 512);
    EXPECT_STREQ(copy.seldom()._ckpt_execute_dir.chars(), "/ckpt/run");
    ASSERT_EQ(copy.seldom()._network.size(), 1);
    // The same bytes again, from the part read back.
    CvMemStream again;
    ASSERT_EQ(1, got.route(again));
    // The sizes are asserted first, so that memcmp cannot read past the end of the shorter
    // encoding.
    ASSERT_EQ(again.size(), first.size());
    EXPECT_EQ(0, memcmp(again.data(), first.data(), first.size()));

    // Defaults decoded into a step with a part replace what it held.
    CvMemStream defaults_again(defaults.data(), defaults.size());
    // The shortcut of ignoring defaults holds only while there is no part. Here the part holds
    // 512, and the decoded 0 has to overwrite it; skipping the 0 would leave the old request in
    // force.
    ASSERT_EQ(1, got.route(defaults_again));
    EXPECT_EQ(got.seldom()._vq_size, 0);
    EXPECT_EQ(got.seldom()._cluster_metric, 2);
    EXPECT_EQ(got.seldom()._cluster_list.size(), 0);
    // The same rule for insert(): storing 0 made no part in the plain step above, but in a step
    // that has one it must replace the 512.
    EXPECT_EQ(1, copy.insert(CV_SV_VQ_SIZE, Element::allocate_int(0)));
    EXPECT_EQ(copy.seldom()._vq_size, 0);
}

// A text most steps leave empty is one pointer, null while empty; written,
// copied, moved or emptied it keeps the text a string would. As a field it
// travels, fetches, stores and copies as a string field does.
TEST(StepVarsTest, ARareTextHoldsNothingWhileEmptyAndBehavesAsAStringField) {
    // Eight bytes is the size of one pointer on a 64-bit platform. The check keeps other members
    // from being added to a type that each step contains many times.
    EXPECT_EQ(sizeof(RareString), 8u);
    RareString r;
    EXPECT_TRUE(r.empty());
    EXPECT_STREQ(r.chars(), "");
    r = "ab";
    r += "cd";
    r += 'e';
    EXPECT_EQ(r, "abcde");
    // sprintf() replaces the whole text instead of adding to it: "abcde" becomes "n-7".
    r.sprintf("%s-%d", "n", 7);
    EXPECT_EQ(r.get(), string("n-7"));
    // text() gives access to the string itself for changes that RareString does not offer. Cutting
    // "n-7" at the '-' leaves "n".
    r.text().strtrunc('-');
    EXPECT_EQ(r, "n");
    RareString copy(r);
    // The copy has a text of its own: adding to it must leave the source at "n".
    copy += "x";
    EXPECT_EQ(r, "n");
    EXPECT_EQ(copy, "nx");
    RareString moved(std::move(copy));
    // A moved-from text is required to be empty here, so its pointer must have been given up and
    // not shared with the new owner.
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved + "y", string("nxy"));
    // Assigning an empty text counts as emptying; it must not leave a held string of length 0.
    moved = "";
    EXPECT_TRUE(moved.empty());
    moved = string("back");
    // Positions count from 0: in "back" the 'c' is at 2.
    EXPECT_EQ(moved.find('c'), 2);
    moved.clear();
    EXPECT_EQ(moved.length(), 0);

    StepVars v;
    // This text has 45 characters and the one below has one, so a long and a short text both
    // travel, one in the step itself and one in its seldom part.
    v._comment = "a comment longer than twenty-three characters";
    v.seldomPart()._ckpt_file = "f";
    CvMemStream m;
    ASSERT_EQ(1, v.route(m));
    m.decode();
    StepVars back;
    back._dependency = "left over";  // an empty text received empties it
    ASSERT_EQ(1, back.route(m));
    EXPECT_STREQ(back._comment.chars(), "a comment longer than twenty-three characters");
    EXPECT_STREQ(back.seldom()._ckpt_file.chars(), "f");
    EXPECT_TRUE(back._dependency.empty());

    Element *e = back.fetch("Comment");
    ASSERT_NE(e, nullptr);
    string text;
    // to_string() fills the caller's string, so the text can still be compared independently of
    // the element, which is released afterwards.
    e->to_string(text);
    EXPECT_STREQ(text.chars(), "a comment longer than twenty-three characters");
    e->deallocate();
    EXPECT_EQ(1, back.insert(CV_SV_COMMENT, Element::allocate_string(string("stored"))));
    EXPECT_STREQ(back._comment.chars(), "stored");
    StepVars copied;
    copied.copy_fields(back);
    EXPECT_STREQ(copied._comment.chars(), "stored");
    EXPECT_STREQ(copied.seldom()._ckpt_file.chars(), "f");
}

// ---------------------------------------------------------------- machines

TEST(CvMachineTest, TypeCodesAndSetters) {
    CvMachine m("node7");
    // The type is the general one that a plain Context also reports; the sub-type 6 is what marks
    // a machine.
    EXPECT_EQ(m.type(), 17);
    EXPECT_EQ(m.sub_type(), 6);
    EXPECT_STREQ(m.type_name(), "CvMachine");
    EXPECT_STREQ(m.name().chars(), "node7");

    string arch("x86_64");
    m.set_architecture(arch);
    arch = "changed";  // strings are copied
    m.set_opsys("Linux");
    m.set_subnet("10.1.2");
    m.set_startd_state("Idle");
    m.set_startd_cvversion("3.5");
    m.set_cpus(16);
    m.set_custom_metric(2);
    m.set_master_node_exclusive(1);
    m.set_mach_operating_system(3);
    m.set_startd_configtime(1000);
    m.set_startd_microsec_time(999999);
    m.set_startd_enteredstate(1001);
    m.set_startd_running(4);
    m.set_startd_ckptversion(5);
    m.set_keyboard_idle(600);
    // This value and the swap space below are larger than 32 bits can hold, so a narrower field or
    // a cast on the way would cut them.
    m.set_disk(1LL << 40);
    m.set_free_real_memory(2048);
    m.set_large_page_size(3);
    m.set_large_page_count(4);
    m.set_large_page_free(5);
    m.set_large_page_real_memory(6);
    m.set_total_real_memory(65536);
    m.set_pages_freed(7);
    m.set_pages_paged_in(8);
    m.set_pages_paged_out(9);
    m.set_pages_scanned(10);
    m.set_real_memory(32768);
    m.set_swap_space(1LL << 33);
    m.set_tmp(11);
    // 0.75 and 1.5 have exact binary forms, so the checks may compare for equality even after the
    // value has passed through the wire or a float.
    m.set_load_average(0.75);
    m.set_machine_speed(1.5);

    EXPECT_STREQ(m.architecture().chars(), "x86_64");
    EXPECT_STREQ(m.opsys().chars(), "Linux");
    EXPECT_STREQ(m.subnet().chars(), "10.1.2");
    EXPECT_STREQ(m.startd_state().chars(), "Idle");
    EXPECT_STREQ(m.startd_cvversion().chars(), "3.5");
    // Getters and wanted values are paired by position, and the index is printed on failure. The
    // values within each array all differ, so a setter that writes a neighbour's field is caught.
    const int ints[] = {m.cpus(),
                        m.custom_metric(),
                        m.master_node_exclusive(),
                        m.mach_operating_system(),
                        m.startd_configtime(),
                        m.startd_microsec_time(),
                        m.startd_enteredstate(),
                        m.startd_running(),
                        m.startd_ckptversion(),
                        m.keyboard_idle()};
    const int want_ints[] = {16, 2, 1, 3, 1000, 999999, 1001, 4, 5, 600};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ints[i], want_ints[i]) << i;
    const int64_t longs[] = {m.disk(),
                             m.free_real_memory(),
                             m.large_page_size(),
                             m.large_page_count(),
                             m.large_page_free(),
                             m.large_page_real_memory(),
                             m.total_real_memory(),
                             m.pages_freed(),
                             m.pages_paged_in(),
                             m.pages_paged_out(),
                             m.pages_scanned(),
                             m.real_memory(),
                             m.swap_space(),
                             m.tmp()};
    const int64_t want_longs[] = {1LL << 40, 2048, 3, 4, 5, 6, 65536, 7, 8, 9, 10, 32768, 1LL << 33, 11};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(longs[i], want_longs[i]) << i;
    EXPECT_EQ(m.load_average(), 0.75);
    EXPECT_EQ(m.machine_speed(), 1.5);

    // The attributes travel and are seen by expressions by name.
    CvMemStream s;
    ASSERT_EQ(1, m.route(s));
    s.decode();
    // The receiver is built without a name, so "node7" below can only have come from the stream.
    CvMachine back;
    ASSERT_EQ(1, back.route(s));
    EXPECT_STREQ(back.name().chars(), "node7");
    EXPECT_EQ(back.swap_space(), 1LL << 33);
    EXPECT_EQ(back.startd_microsec_time(), 999999);
    EXPECT_EQ(back.load_average(), 0.75);
    // An attribute can be fetched by the name used in expressions, as here, or by its
    // specification code, as with the architecture below. Both give an element the test must
    // release.
    Element *e = back.fetch("loadavg");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_float(), 0.75);
    e->deallocate();
    e = back.fetch(CV_MACHINE_ARCHITECTURE);
    ASSERT_NE(e, nullptr);
    string a;
    EXPECT_STREQ(e->to_string(a).chars(), "x86_64");
    e->deallocate();
}

TEST(CvMachineTest, HierarchicalLevelDelayIsNeverNegative) {
    CvMachine m;
    struct Case {
        // NAN is in the list because it compares false with everything, so a plain "less than
        // zero" test would let it through.
        double in, want;
    } cases[] = {{-3.5, 0.0}, {2.25, 2.25}, {0.0, 0.0}, {NAN, 0.0}, {-0.0, 0.0}};
    for (const Case &c : cases) {
        m.set_hierarchical_level_delay(c.in);
        EXPECT_EQ(m.hierarchical_level_delay(), c.want) << c.in;
        // Needed beside the comparison above, because -0.0 == 0.0 is true: EXPECT_EQ alone would
        // accept a stored negative zero.
        EXPECT_FALSE(std::signbit(m.hierarchical_level_delay())) << c.in;
    }
}

// A configuration tree stand-in that records what is registered.
std::vector<std::pair<std::string, int>> g_registered;
std::vector<CvConfig *> g_entries;

// Stands in for the function that adds a stanza to the configuration. It notes name and type and
// returns an entry with two references, so a caller that releases its own leaves a count of 1.
CvConfig *record_stanza(const string &name, int type) {
    g_registered.emplace_back(name.chars(), type);
    CvConfig *c = new CvConfig();
    c->init(name);
    c->get_ref("tree");    // the tree's own reference
    c->get_ref("caller");  // the caller's, dropped by the caller
    g_entries.push_back(c);
    return c;
}

struct RegistryFixture : public ::testing::Test {
    void SetUp() override {
        g_registered.clear();
        CvConfig::_addStanzaFcn = record_stanza;
    }
    void TearDown() override {
        CvConfig::_addStanzaFcn = nullptr;
        for (CvConfig *c : g_entries) {
            // A count of 2 here would mean that the machine code kept the reference it was given,
            // and 0 that it released one too many.
            EXPECT_EQ(c->display_ref(), 1);  // the caller's reference was dropped
            c->rel_ref("tree");
        }
        g_entries.clear();
    }
};

TEST_F(RegistryFixture, FeatureAndPoolListsRegisterConfigurationEntries) {
    CvMachine m;
    m.append_feature("gpu");
    m.append_feature("gpu");  // already there: nothing registered
    m.append_feature("fast");
    // Features are registered with type 4, in the order they were first added; the repeated "gpu"
    // appears once.
    EXPECT_EQ(g_registered, (std::vector<std::pair<std::string, int>>{{"gpu", 4}, {"fast", 4}}));
    EXPECT_EQ(m.feature_list().size(), 2);

    SimpleVector<string> names(0, 5);
    names.insert(string("a"));
    names.insert(string("b"));
    Element *list = Element::allocate_array(CV_STRING_ARRAY, names);
    // Cleared so that the count of 4 below covers just the two list calls.
    g_registered.clear();
    // Setting replaces the list: "gpu" and "fast" are gone and 2 entries remain.
    m.set_feature_list(list);
    EXPECT_EQ(m.feature_list().size(), 2);
    EXPECT_STREQ(m.feature_list()[0].chars(), "a");
    // Appending a whole list does not look for duplicates as append_feature does: a and b are now
    // there twice, which makes 4. Each of the two calls registered both names, so there are 4
    // registrations as well.
    m.append_feature_list(list);
    EXPECT_EQ(m.feature_list().size(), 4);
    EXPECT_EQ(g_registered.size(), 4u);
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.feature_list().size(), 0);
    // The machine copied the names, so the list element is still the test's to release.
    list->deallocate();

    g_registered.clear();
    m.append_pool(7);
    m.append_pool(7);
    SimpleVector<int> pools(0, 5);
    pools.insert(1);
    pools.insert(2);
    Element *plist = Element::allocate_array(CV_INTEGER, pools);
    m.append_pool_list(plist);
    // Pool numbers are registered as text, with type 8. The second 7 was already there and adds
    // neither a registration nor an entry, so the list has 3 pools.
    EXPECT_EQ(g_registered, (std::vector<std::pair<std::string, int>>{{"7", 8}, {"1", 8}, {"2", 8}}));
    EXPECT_EQ(m.pool_list().size(), 3);
    m.set_pool_list(plist);
    EXPECT_EQ(m.pool_list().size(), 2);
    plist->deallocate();

    // Steps: no registration, duplicates allowed.
    g_registered.clear();
    m.append_step("s.1.0");
    m.append_step("s.1.0");
    Element *one = Element::allocate_string("s.2.0");
    // A single string element is accepted where a list is expected and counts as a list of one:
    // two steps become three.
    m.append_step_list(one);
    EXPECT_EQ(m.step_list().size(), 3);
    m.set_step_list(one);
    EXPECT_EQ(m.step_list().size(), 1);
    one->deallocate();
    EXPECT_TRUE(g_registered.empty());
}

TEST(CvMachineTest, ReInitFromTheMachineDefaults) {
    CvMachine m("n1");
    m.set_cpus(4);
    EXPECT_EQ(m.default_is_initialized(), 0);
    // Without defaults reInit() answers 0 and must leave the machine as it was, so the 4
    // processors stay.
    EXPECT_EQ(m.reInit(), 0);  // no defaults
    EXPECT_EQ(m.cpus(), 4);

    CvMachine defaults("default");
    defaults.set_cpus(1);
    defaults.set_architecture("ppc");
    defaults.append_step("x");
    // The static pointer now refers to a local object. It has to be reset before this test
    // returns; the checks in between are EXPECTs, which do not leave the function early.
    CvMachine::default_values = &defaults;
    EXPECT_EQ(m.default_is_initialized(), 1);
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.cpus(), 1);
    EXPECT_STREQ(m.architecture().chars(), "ppc");
    EXPECT_STREQ(m.name().chars(), "n1");  // its own name stays
    EXPECT_EQ(m.step_list().size(), 1);
    // Source and target are the same object here. Copying must not empty a field before reading
    // it, and the call still answers 1.
    EXPECT_EQ(defaults.reInit(), 1);  // the defaults themselves
    EXPECT_STREQ(defaults.name().chars(), "default");
    CvMachine::default_values = nullptr;
}

TEST(CvMachineTest, KeysMatchByName) {
    CvMachine m("alpha");
    // key() makes a new element holding the machine's name; the caller releases it. An element of
    // another type, or null, simply does not match.
    Element *k = m.key();
    EXPECT_EQ(m.matches(k), 1);
    k->deallocate();
    Element *other = Element::allocate_string("beta");
    Element *num = Element::allocate_int(1);
    EXPECT_EQ(m.matches(other), 0);
    EXPECT_EQ(m.matches(num), 0);
    EXPECT_EQ(m.matches(nullptr), 0);
    other->deallocate();
    num->deallocate();
}

// Extra addresses: each designates one machine, which the directory holds
// a reference on while any filing of the address stands.
TEST(CvMachineTest, ExtraAddressesAreCountedAndBelongToOneMachine) {
    CvMachine *a = new CvMachine(string("alpha"));
    CvMachine *b = new CvMachine(string("beta"));
    // The test holds a reference of its own on each machine, so both survive until the end
    // whatever the directory releases.
    a->get_ref("test");
    b->get_ref("test");
    // Reads the reference count through get_ref(), which returns the count after adding one. With
    // two holders it returns 3, and 3 - 1 gives 2; the extra reference is then dropped.
    auto refs = [](Machine *m) {
        const int n = m->get_ref("count") - 1;
        m->rel_ref("count");
        return n;
    };
    struct in_addr addr;
    addr.s_addr = htonl(0x0a010203);
    EXPECT_EQ(Machine::find_aux_in_addr(addr, "test"), nullptr);
    EXPECT_EQ(Machine::remove_aux_in_addr(addr), -1) << "nothing filed";
    EXPECT_EQ(a->add_aux_in_addr(addr), 0);
    EXPECT_EQ(a->add_aux_in_addr(addr), 0) << "filed twice for the same machine";
    EXPECT_EQ(b->add_aux_in_addr(addr), -1) << "the address is alpha's";
    // One reference is the test's and one the directory's. The address is filed twice, but the
    // directory holds a single reference for both filings.
    EXPECT_EQ(refs(a), 2);
    // A successful find adds a reference under the label passed in, which the caller has to
    // release. The find further down is released through `a` for the same reason.
    Machine *m = Machine::find_aux_in_addr(addr, "test");
    EXPECT_EQ(m, a);
    if (m != nullptr) m->rel_ref("test");
    EXPECT_EQ(Machine::remove_aux_in_addr(addr), 0);
    EXPECT_EQ(Machine::find_aux_in_addr(addr, "test"), a) << "one filing still stands";
    a->rel_ref("test");
    // The second removal matches the second filing. Only now does the directory drop its
    // reference, and the count falls from 2 to 1.
    EXPECT_EQ(Machine::remove_aux_in_addr(addr), 0);
    EXPECT_EQ(Machine::find_aux_in_addr(addr, "test"), nullptr);
    EXPECT_EQ(refs(a), 1);
    EXPECT_EQ(b->add_aux_in_addr(addr), 0) << "free again";
    // The directory is static and outlives this test, so beta's filing is taken out before the
    // last reference on beta is released.
    EXPECT_EQ(Machine::remove_aux_in_addr(addr), 0);
    a->rel_ref("test");
    b->rel_ref("test");
}

// --------------------------------------------------- configuration contexts

TEST(ConfigContextTest, DefaultAnswers) {
    ConfigContext c;
    c.init("stanza1");
    // The two entry points answer differently in the base class: do_insert() says 1, while
    // insert() says 0 for the same specification.
    EXPECT_EQ(c.do_insert(CV_STEP_ID, nullptr), 1);
    EXPECT_EQ(c.insert(CV_STEP_ID, Element::allocate_int(1)), 0);
    CvMemStream m;
    EXPECT_EQ(c.encode(m), 0);
    EXPECT_EQ(c.fetch(CV_STEP_ID), nullptr);
    EXPECT_EQ(c.fetch("anything"), nullptr);
    EXPECT_EQ(c.append(CV_STEP_ID, nullptr), 0);
    EXPECT_EQ(c.verify(), 0);
    EXPECT_EQ(c.default_is_initialized(), 0);
    EXPECT_STREQ(c.getMyName().chars(), "stanza1");
    Element *k = c.key();
    ASSERT_NE(k, nullptr);
    string t;
    EXPECT_STREQ(k->to_string(t).chars(), "stanza1");
    // The base class matches nothing, not even the key it has just made itself.
    EXPECT_EQ(c.matches(k), 0);
    k->deallocate();
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.fetch_reference(nullptr), 0);
    // gtest runs the statement in a child process, so the failed assertion ends that child and not
    // the test program. The text is matched against what the child wrote to stderr.
    EXPECT_DEATH(c.init_default(), "Assertion failed: \"0\", file CvConfig");
}

TEST(ConfigContextTest, ContextDefaults) {
    Context c;
    EXPECT_EQ(c.type(), 17);
    EXPECT_EQ(c.sub_type(), 17);
    EXPECT_STREQ(c.type_name(), "Context");
    EXPECT_EQ(c.verify_content(), 1);
    CvMemStream m;
    EXPECT_EQ(c.routeFastPath(m), 1);
    EXPECT_EQ(c.fetch_reference(nullptr), 0);
    EXPECT_EQ(c.key(), nullptr);
    EXPECT_EQ(c.enableRoute(), 1);
    // copy() returns the object itself, not a second one, so its result must not be deleted as a
    // separate object.
    EXPECT_EQ(c.copy(), &c);
    c.deallocate();  // nothing
    c.get_ref("a");
    EXPECT_EQ(c.display_ref(), 1);
    c.get_ref("b");
    // rel_ref() returns the references left, here the one labelled "a". That one stays, since the
    // context is a local variable and not on the heap.
    EXPECT_EQ(c.rel_ref("b"), 1);
}

TEST(ConfigContextTest, GenerationsAndUse) {
    // The capture starts before the first call on the entry, because isCurrent() traces the lock
    // it takes for reading the shared generation count.
    CapturePrinter log(D_LOCKING);
    CvConfig c;
    EXPECT_EQ(c.isCurrent(), 1);
    EXPECT_TRUE(has_line_ending(log.lines(),
                                "Attempting to lock config_count_lock for read.  Current state is "
                                "Unlocked (value = 1), 0 shared locks\n"));
    // Advancing the count makes every entry stamped earlier out of date at once, without touching
    // the entries. make_current() stamps this one with the new count.
    CvConfig::next_config_count();
    EXPECT_EQ(c.isCurrent(), 0);
    c.make_current();
    EXPECT_EQ(c.isCurrent(), 1);

    EXPECT_EQ(c.inUse(), 0);
    c.get_ref("a");
    // A single reference does not count as use; inUse() turns 1 only with the second holder.
    EXPECT_EQ(c.inUse(), 0);
    c.get_ref("b");
    EXPECT_EQ(c.inUse(), 1);
    c.rel_ref("b");
    EXPECT_EQ(c.merge(nullptr), 1);
    EXPECT_EQ(c.reInit(), 1);
    EXPECT_EQ(c.isUptoDate(), 0);
    EXPECT_EQ(c.getDynamicMachine(), nullptr);
    EXPECT_EQ(c.select_substanza_list(CV_CLASS_STANZA), nullptr);
    EXPECT_EQ(c.fetch(CV_STEP_ID), nullptr);
    EXPECT_EQ(CvConfig::isHybrid(CV_MACHINE), 0);
}

TEST(ConfigContextTest, CvConfigInsertUsesTheVirtualDoInsert) {
    class Counting : public CvConfig {
      public:
        // Returns the value's own number, so the test can tell that insert() passes on the result
        // of the override: 7 goes in and 7 comes back.
        int do_insert(CV_Specification spec, Element *value) override {
            ++calls;
            return value != nullptr ? value->to_int() : -1;
        }
        int calls = 0;
    };
    Counting c;
    EXPECT_EQ(c.insert(CV_STEP_ID, Element::allocate_int(7)), 7);
    EXPECT_EQ(c.calls, 1);
}

// --------------------------------------------------------------- step lock

TEST(StepLockTest, HistoryStreamsTakeNoLock) {
    CapturePrinter log(D_LOCKING);
    Step s;
    s.set_id("h.1.0");
    CvMemStream history;
    // The complete flag value decides. The second stream below differs from this one in its lowest
    // bit alone, and for that stream the lock is taken.
    history.set_route_flag(0x27000000);
    s.contextLock(&history);
    // In this lock 1 means free, 0 held for write and -1 held by one reader.
    EXPECT_EQ(s.step_lock().value(), 1);
    s.contextReadLock(&history);
    EXPECT_EQ(s.step_lock().value(), 1);
    // Unlocking has to skip the same streams as locking. Releasing a lock that was not taken would
    // disturb the count, which must still be 1.
    s.contextUnLock(&history);
    EXPECT_EQ(s.step_lock().value(), 1);
    EXPECT_TRUE(log.lines().empty());

    CvMemStream other;
    other.set_route_flag(0x27000001);
    s.contextLock(&other);
    EXPECT_EQ(s.step_lock().value(), 0);
    s.contextUnLock(&other);
    EXPECT_EQ(s.step_lock().value(), 1);
    // No stream at all is treated like an ordinary one: the lock is taken, and the matching unlock
    // must also be given null.
    s.contextReadLock(nullptr);
    EXPECT_EQ(s.step_lock().value(), -1);
    s.contextUnLock(nullptr);
    EXPECT_EQ(s.step_lock().value(), 1);

    const std::vector<std::string> lines = log.lines();
    // The tails begin at the colon because the text before it depends on where the lock was called
    // from.
    EXPECT_TRUE(has_line_ending(lines, ": Attempting to lock Step h.1.0 for write, value = 1\n"));
    EXPECT_TRUE(has_line_ending(lines, ": Got Step write lock, value = 0\n"));
    EXPECT_TRUE(has_line_ending(lines, ": Attempting to lock Step h.1.0 for read, value = 1\n"));
    EXPECT_TRUE(has_line_ending(lines, ": Got Step read lock, value = -1\n"));
    EXPECT_TRUE(has_line_ending(lines, ": Releasing lock on Step h.1.0 , value = -1\n"));
}

TEST(StepLockTest, MacrosTraceTheCallerAndSkipNullSteps) {
    CapturePrinter log(D_LOCKING);
    Step s;
    s.set_id("m.2.0");
    // clang-format off
    CV_STEP_WRITE_LOCK(&s); const int line = __LINE__;
    CV_STEP_UNLOCK(&s);
    Step *none = nullptr;
    // __LINE__ is read on the same line as the macro, so it equals the number the macro writes
    // into the log. That is why the formatter is switched off here: splitting the line would make
    // the two differ.
    CV_STEP_READ_LOCK(none); const int l1 = __LINE__;
    CV_STEP_WRITE_LOCK(none); const int l2 = __LINE__;
    CV_STEP_UNLOCK(none); const int l3 = __LINE__;
    // clang-format on
    const std::vector<std::string> lines = log.lines();
    // This is the function name as g++ spells it for a test body in an unnamed namespace. It
    // contains the suite and test names, so renaming the test means changing this text too.
    const std::string fn =
        "virtual void {anonymous}::StepLockTest_MacrosTraceTheCallerAndSkipNullSteps_Test::TestBody()";
    EXPECT_TRUE(has_line_ending(
        lines, fn + "-" + std::to_string(line) + ": Attempting to lock Step m.2.0 for write, value = 1\n"));
    EXPECT_TRUE(has_line_ending(
        lines, fn + ": Attempt to lock null Step shared at line " + std::to_string(l1) + "\n"));
    EXPECT_TRUE(has_line_ending(
        lines, fn + ": Attempt to lock null Step exclusive at line " + std::to_string(l2) + "\n"));
    EXPECT_TRUE(has_line_ending(
        lines, fn + ": Attempt to release lock on null Step at line " + std::to_string(l3) + "\n"));
    // The step's own lock was released, and the three calls on a null step only wrote their
    // messages.
    EXPECT_EQ(s.step_lock().value(), 1);
}

// ----------------------------------------------------------- small records

TEST(CkptUpdateDataTest, InitialValuesAndOwnedObject) {
    // Static because a member function of a local class cannot use the automatic variables of the
    // function around it.
    static int deleted = 0;
    class Owned : public Context {
      public:
        ~Owned() override { ++deleted; }
    };
    {
        // The record lives in its own block, so that its destructor has run by the time the
        // counter is checked.
        CkptUpdateData d;
        EXPECT_EQ(d.sub_type(), 84);
        EXPECT_EQ(d._event, 1);
        EXPECT_EQ(d._start_time, 0);
        EXPECT_EQ(d._end_time, 0);
        EXPECT_EQ(d._return_code + d._signal + d._flags, 0);
        EXPECT_STREQ(d._step_id.chars(), "");
        EXPECT_STREQ(d._error_text.chars(), "");
        EXPECT_EQ(d._ckpt_info, nullptr);
        EXPECT_EQ(d.processCkptStartFail(nullptr), 0);
        EXPECT_EQ(d.requestCkpt(nullptr), 1);
        // The record takes ownership: the test does not delete this object, and exactly one
        // destructor call is expected.
        d._ckpt_info = new Owned();
    }
    EXPECT_EQ(deleted, 1);
}

TEST(SchedulingReasonsTest, StartsWithTwoEmptyTextsAndKeepsEachOnce) {
    // The list is static and shared by the tests in this program. Each test that changes it puts
    // back the two empty texts, because this one asserts that state at its start.
    SchedulingReasons::List &r = SchedulingReasons::reasons;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(r[0].chars(), "");
    EXPECT_STREQ(r[1].chars(), "");
    SchedulingReasons::addReason("");  // an equal text is already there
    EXPECT_EQ(r.size(), 2u);
    SchedulingReasons::addReason("Not enough resources to start now.\n");
    SchedulingReasons::addReason("Step end time is beyond its reservation's end time.\n");
    SchedulingReasons::addReason("Not enough resources to start now.\n");
    // The two empty texts plus two different reasons; the repeated one is not added again.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_STREQ(r[2].chars(), "Not enough resources to start now.\n");
    EXPECT_STREQ(r[3].chars(), "Step end time is beyond its reservation's end time.\n");
    r.resize(2);
}

TEST(SchedulingReasonsTest, TextsDifferingOnlyAtTheEndOrInLengthAreEachKept) {
    SchedulingReasons::List &r = SchedulingReasons::reasons;
    // With the list emptied there is no empty text in it either, so the "" among the texts below
    // is new and is kept.
    r.clear();
    const char *texts[] = {"Machine m1 cannot be used.\n",
                           "Machine m1 cannot be used.",
                           "Machine m1 cannot be used.\n\n",
                           "Machine m2 cannot be used.\n",
                           "",
                           "Machine m1 cannot be used.\n",
                           ""};
    for (const char *t : texts) SchedulingReasons::addReason(string(t));
    // Seven texts are added, but the sixth repeats the first and the seventh repeats the fifth.
    // The five distinct ones come first in the array, which is why the same index serves both
    // sides in the loop below.
    ASSERT_EQ(r.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(r[i].chars(), texts[i]);
    // A text handed over is kept as it was; one already there stays the caller's.
    string longer("Machine m3 cannot be used: a text past any inline buffer of the string class.\n");
    SchedulingReasons::addReason(std::move(longer));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_STREQ(r[5].chars(),
                 "Machine m3 cannot be used: a text past any inline buffer of the string class.\n");
    // The text is offered with std::move although it is already in the list. addReason() must look
    // it up before taking it, so that a refused text stays with the caller.
    string again(texts[3]);
    SchedulingReasons::addReason(std::move(again));
    EXPECT_EQ(r.size(), 6u);
    // NOLINTNEXTLINE(bugprone-use-after-move): a text already there is not taken
    EXPECT_STREQ(again.chars(), texts[3]);
    r.assign(2, string(""));
}

// A machine's result lasts until the record is cleared; a name text that is
// set up again under another name (the same object) gets an entry of its own.
TEST(StepScheduleResultTest, ResultsLastUntilClearedAndFollowTheNameNotItsAddress) {
    // The record is static, so the test clears it at the start as well as at the end.
    StepScheduleResult::clear();
    string name("m1");
    StepScheduleResult::setupMachineScheduleResult(name);
    // The result goes to the machine set up last; the call names no machine itself.
    StepScheduleResult::storeMachineResult(807, "%s", "one");
    // The same string object now holds another name. Recognising the machine by the object's
    // address would overwrite the result of m1, which the checks below still expect to be 807 and
    // "one".
    name = "m2";
    StepScheduleResult::setupMachineScheduleResult(name);
    StepScheduleResult::storeMachineResult(826, "%s", "two");
    EXPECT_STREQ(StepScheduleResult::currentMachine().chars(), "m2");
    ASSERT_NE(StepScheduleResult::machineResult("m1"), nullptr);
    EXPECT_EQ(StepScheduleResult::machineResult("m1")->code, 807);
    EXPECT_STREQ(StepScheduleResult::machineResult("m1")->text.chars(), "one");
    EXPECT_EQ(StepScheduleResult::machineResult("m2")->code, 826);
    // Set up again in the same step: the entry starts afresh.
    StepScheduleResult::setupMachineScheduleResult("m1");
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 0);
    // Leaves a value behind on m1, so that the check after clear() can show that it is gone.
    StepScheduleResult::storeMachineTasksMet(3);

    StepScheduleResult::clear();
    EXPECT_EQ(StepScheduleResult::machineResult("m1"), nullptr);
    EXPECT_EQ(StepScheduleResult::machineResult("m2"), nullptr);
    EXPECT_STREQ(StepScheduleResult::currentMachine().chars(), "");
    // Neither the object nor its text has changed since it was last set up, but clear() came
    // between. Anything remembered about the last machine must be forgotten there too, or the old
    // entry would be used.
    StepScheduleResult::setupMachineScheduleResult(name);  // "m2", from the same object
    EXPECT_STREQ(StepScheduleResult::currentMachine().chars(), "m2");
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 0);
    EXPECT_EQ(StepScheduleResult::machineResult("m1"), nullptr);
    StepScheduleResult::setupMachineScheduleResult("m1");
    EXPECT_EQ(StepScheduleResult::lastMachineResult().tasks_met, 0) << "nothing of the last step is left";
    StepScheduleResult::clear();
}

TEST(SchedulingReasonsTest, AnEmptiedListTakesEveryTextAgainAndAThousandStayDistinct) {
    SchedulingReasons::List &r = SchedulingReasons::reasons;
    const string a("Machine a cannot be used.\n");
    SchedulingReasons::addReason(a);
    // The list is emptied directly and not through SchedulingReasons, so addReason() must not rely
    // on anything remembered beside the list: the same text has to be accepted again.
    r.clear();  // as the dispatch empties it between steps
    SchedulingReasons::addReason(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].chars(), a.chars());
    // The first round adds 1000 texts to the one already there, and the second finds them all
    // present, which leaves 1001.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 1000; ++i) {
            string text;
            text.sprintf("Machine m%d cannot be used.\n", i);
            SchedulingReasons::addReason(text);
        }
    EXPECT_EQ(r.size(), 1001u);
    r.assign(2, string(""));
}

// ------------------------------------------------------------ jobs and steps

JobStep *make_step(const char *id, int nodes) {
    // Builds a step with `nodes` nodes, each with a master task followed by a task of 8. The step
    // has no reference yet: the caller gives it to a job, takes a reference or deletes it.
    JobStep *s = new JobStep();
    s->set_id(id);
    s->set_dispatch_time(77);
    s->stepVars()->_step_class = "short";
    for (int i = 0; i < nodes; ++i) {
        Node *n = new Node();
        n->set_name(string("node") + i);
        // The maximum grows with the position: the first node gets 2 and the second 3, so the
        // round trip test can tell them apart.
        n->set_instances(1, 2 + i);
        Task *t = new Task();
        t->set_name("master");
        t->set_task_type(Task::TASK_MASTER);
        n->addTask(t);
        Task *w = new Task();
        w->set_num_tasks(8);
        n->addTask(w);
        s->addNode(n);
    }
    return s;
}

TEST(JobTest, AJobWithTwoStepsRoundTrips) {
    Job job;
    job.set_id("sub.example.com.12");
    job.addStep(make_step("sub.example.com.12.0", 1));
    job.addStep(make_step("sub.example.com.12.1", 2));
    CvMemStream m;
    ASSERT_EQ(1, job.route(m));

    m.decode();
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    // Nothing may be left over: bytes remaining would mean that the reader and the writer disagree
    // about the record.
    EXPECT_EQ(m.remaining(), 0u);
    Job *back = dynamic_cast<Job *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id().chars(), "sub.example.com.12");
    // Asserted because the loop below indexes an array of two ids with its step counter.
    ASSERT_EQ(back->stepCount(), 2);
    // The cursor belongs to the caller and is passed to each call, so the steps, nodes and tasks
    // can be walked at the same time with one cursor each.
    UiLink<Step> *c = nullptr;
    const char *ids[] = {"sub.example.com.12.0", "sub.example.com.12.1"};
    int i = 0;
    for (Step *s = back->getFirstStep(c); s != nullptr; s = back->getNextStep(c), ++i) {
        EXPECT_STREQ(s->id().chars(), ids[i]);
        EXPECT_EQ(s->job(), back);
        EXPECT_EQ(s->display_ref(), 1);  // the job's reference
        EXPECT_EQ(s->dispatch_time(), 77);
        JobStep *js = dynamic_cast<JobStep *>(s);
        ASSERT_NE(js, nullptr);
        EXPECT_STREQ(js->stepVars()->_step_class.chars(), "short");
        // The first step was built with one node and the second with two, hence i + 1.
        ASSERT_EQ(s->nodeCount(), i + 1);
        UiLink<Node> *nc = nullptr;
        Node *last = nullptr;
        for (Node *n = s->getFirstNode(nc); n != nullptr; n = s->getNextNode(nc)) last = n;
        ASSERT_NE(last, nullptr);
        // The last node of step i was the i-th built, counting from 0, so its maximum is 2 + i: 2
        // in the first step and 3 in the second.
        EXPECT_EQ(last->maxInstances(), 2 + i);
        ASSERT_EQ(last->taskCount(), 2);
        UiLink<Task> *tc = nullptr;
        Task *t = last->getFirstTask(tc);
        EXPECT_EQ(t->task_type(), Task::TASK_MASTER);
        EXPECT_STREQ(t->name().chars(), "master");
        // The cursor still stands on the master task, so the next one is the task with 8.
        EXPECT_EQ(last->getNextTask(tc)->num_tasks(), 8);
    }
    delete back;
}

// The master task runs on the first machine of the node that holds it;
// a node not placed on machines runs it wherever the step is.
TEST(JobTest, TheMasterTaskRunsOnTheFirstMachineOfItsNode) {
    JobStep *s = make_step("sub.example.com.14.0", 1);
    EXPECT_TRUE(s->runsMasterTask("m1"));
    UiLink<Node> *nc = nullptr;
    Node *n = s->getFirstNode(nc);
    std::vector<CvMachine *> machines;
    for (const char *name : {"m1", "m2", "m3"}) {
        CvMachine *m = new CvMachine(string(name));
        // The test keeps a reference on each machine, so they outlive the step and can be released
        // after it is deleted.
        m->get_ref("test");
        n->addMachine(m, 1);
        machines.push_back(m);
    }
    EXPECT_TRUE(s->runsMasterTask("m1"));
    EXPECT_FALSE(s->runsMasterTask("m2"));
    EXPECT_FALSE(s->runsMasterTask("m3"));
    // An empty name must not be taken for a node without machines, where the answer is true for
    // the name asked about.
    EXPECT_FALSE(s->runsMasterTask(""));
    // A step without a task of the master kind runs none.
    UiLink<Task> *tc = nullptr;
    // The machines stay in place; turning the node's master task into a plain one is enough for
    // the answer to become false on m1.
    n->getFirstTask(tc)->set_task_type(Task::TASK_PLAIN);
    EXPECT_FALSE(s->runsMasterTask("m1"));
    delete s;
    for (CvMachine *m : machines) m->rel_ref("test");
}

TEST(JobTest, TheDataStagingFieldsTravelOnlyWhenSetAndComeBack) {
    // Unset, a job's bytes are what they were before the fields existed;
    // each field set adds its own item.
    const auto bytes = [](bool set) {
        Job job;
        job.set_id("sub.example.com.13");
        JobStep *s = make_step("sub.example.com.13.1", 1);
        if (set) {
            job.set_terminateReason("staging failed");
            s->stepVars()->seldomPart()._dstg_dependency = "sub.example.com.13.0";
            UiLink<Node> *nc = nullptr;
            UiLink<Task> *tc = nullptr;
            s->getFirstNode(nc)->getFirstTask(tc)->set_dstgNode(2);
        }
        // The step is handed to the job, which goes out of scope with it when the lambda returns;
        // only the bytes are kept.
        job.addStep(s);
        CvMemStream m;
        EXPECT_EQ(1, job.route(m));
        return std::string(m.data(), m.size());
    };
    const std::string plain = bytes(false), staged = bytes(true);
    // code + string type + length + text padded, or code + int type + value.
    EXPECT_EQ(staged.size(), plain.size() + (12 + 16) + (12 + 20) + 12);

    CvMemStream m(staged.data(), staged.size());
    m.decode();
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    Job *back = dynamic_cast<Job *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->terminateReason().chars(), "staging failed");
    UiLink<Step> *c = nullptr;
    JobStep *js = dynamic_cast<JobStep *>(back->getFirstStep(c));
    ASSERT_NE(js, nullptr);
    EXPECT_STREQ(js->stepVars()->seldom()._dstg_dependency.chars(), "sub.example.com.13.0");
    // The number was set on the first task of the first node, and masterTask() must find that same
    // task in the decoded step.
    EXPECT_EQ(js->masterTask()->dstgNode(), 2);
    delete back;
}

TEST(JobTest, StepsBelongToTheirJob) {
    Job *job = new Job();
    job->set_id("j.1");
    job->get_ref("test");
    JobStep *s = make_step("j.1.0", 0);
    s->get_ref("test");
    job->addStep(s);
    // One reference is the test's and one the job's. The test's own keeps the step alive when the
    // job lets go of it.
    EXPECT_EQ(s->display_ref(), 2);
    EXPECT_EQ(s->job(), job);
    EXPECT_EQ(job->removeStep(s), 1);
    // The second removal finds nothing and must not release again, or the test's reference would
    // be lost.
    EXPECT_EQ(job->removeStep(s), 0);
    EXPECT_EQ(s->job(), nullptr);
    EXPECT_EQ(s->display_ref(), 1);
    job->addStep(s);
    // This is the job's last reference. As it goes, it must also clear the step's pointer back to
    // it, since the step lives on and would otherwise point to a destroyed job.
    job->rel_ref("test");  // the job goes and drops its reference
    EXPECT_EQ(s->display_ref(), 1);
    EXPECT_EQ(s->job(), nullptr);
    s->rel_ref("test");
}

TEST(JobTest, JobStepMembers) {
    JobStep a, b;
    a.set_id("x.1.0");
    UiLink<JobStep> *cursor = nullptr;
    // A single step can be walked like a list of steps: it returns itself first and then null, and
    // its size is 1.
    EXPECT_EQ(a.getFirstJobStep(cursor), &a);
    EXPECT_EQ(a.getNextJobStep(cursor), nullptr);
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(a.sub_type(), 50);
    // The cursor starts with a non-null value that is no link at all. getFirstNode() must
    // overwrite it without reading it, even when the step has no nodes.
    UiLink<Node> *nc = reinterpret_cast<UiLink<Node> *>(&a);  // reset by getFirstNode
    EXPECT_EQ(a.getFirstNode(nc), nullptr);
    EXPECT_EQ(nc, nullptr);
    a.addSucc(&b);
    // Adding the same successor again is counted again, and one removal takes out one of the two
    // entries.
    a.addSucc(&b);
    EXPECT_EQ(a.successors().count(), 2);
    a.removeSucc(&b);
    EXPECT_EQ(a.successors().count(), 1);

    // Names of the step, then of its step variables, for expressions.
    a.stepVars()->_user_priority = 70;
    // The step has no attribute of this name itself, so the lookup goes on to its step variables.
    // "stepid" is found in the step, and a name known to neither gives null.
    Element *e = a.fetch("UserPrio");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_int(), 70);
    e->deallocate();
    e = a.fetch("stepid");
    ASSERT_NE(e, nullptr);
    string t;
    EXPECT_STREQ(e->to_string(t).chars(), "x.1.0");
    e->deallocate();
    EXPECT_EQ(a.fetch("NoSuchVariable"), nullptr);
    Element *k = a.key();
    EXPECT_EQ(a.matches(k), 1);
    // Steps match by id: the key holds "x.1.0", and the other step was given no id.
    EXPECT_EQ(b.matches(k), 0);
    k->deallocate();
    Job j;
    EXPECT_EQ(j.sub_type(), 30);
    EXPECT_STREQ(j.type_name(), "Job");
}

}  // namespace
