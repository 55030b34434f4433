// What the job builder's file tests share: the file a cleared step with
// only the executable a.out becomes; with the builder's header, its records
// set up alone; with the front end's harness, the user's moves in the
// builder window.
#ifndef TESTS_GUI_BUILDERFILES_H
#define TESTS_GUI_BUILDERFILES_H

#include <fstream>
#include <sstream>
#include <string>

namespace bldfiles {

inline std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Clear Fields, then Executable a.out.
inline const char kClearedAout[] =
    "#!/bin/ksh\n"
    "# @ job_type = serial\n"
    "# @ executable = a.out\n"
    "# @ notification = complete\n"
    "# @ checkpoint = no\n"
    "# @ restart = no\n"
    "# @ coschedule = no \n"
    "# @ queue\n"
    "\n"
    "\n";

#ifdef CORV_MONITOR_BUILDER_H
// The builder's records alone: what they print goes to `capture`, no
// window, one empty serial step, no doubts, no latches.
inline void records_only(void (*capture)(const char *)) {
    ExternDprintfBuffer = DprintfBuffer;
    ExternDprintfRoutine = capture;
    DebugFlags = D_ALWAYS | D_NOHEADER;
    bld_ui = bld_ui_none();
    fresh_procs();
    cmdSetJobType(0);
    bld_reset_latches();
    found_errors = 0;
}
inline void records_done() {
    ExternDprintfRoutine = nullptr;
    ExternDprintfBuffer = nullptr;
    bld_ui = bld_ui_none();
}
#endif

#ifdef TESTS_GUI_GUIHARNESS_H
// File > Build a Job, until the window is there.
inline void open_builder(gui::Front &f) {
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("builder")) << f.output();
    ASSERT_TRUE(f.waitIdle());
}

// Empties a text field and types `value` into it: the harness's retype
// (a click, the keyboard focus in the field's window, the field emptied,
// the text typed once and waited for), once more if the field does not
// show it. Keys typed before the window manager gave the focus went to
// another window.
inline void type_into(gui::Front &f, const std::string &field, const std::string &value) {
    for (int attempt = 0; attempt < 2 && !f.retype(field, value); ++attempt) {
    }
    ASSERT_TRUE(f.waitIdle());
    ASSERT_EQ(f.text(field), value);
}

// An entry of the builder's menu bar.
inline void builder_menu(gui::Front &f, const std::string &bar, const std::string &entry) {
    ASSERT_TRUE(f.pick("builder:*menubar." + bar, "builder:*" + bar + "_" + entry)) << entry;
    ASSERT_TRUE(f.waitIdle());
}
#endif

}  // namespace bldfiles

#endif
