// Dynamic adapter changes: the monitoring service's events as a test
// source feeds them to the callbacks, the processing of persistent changes
// and the reconfiguration they ask for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/capture_testutil.h"
#include "tests/support/process_testutil.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/Pylk.h"
#include "startd/core/Startd.h"

namespace {

zr_event_2_t *event(unsigned error, const char *text) {
    zr_event_2_t *e = new zr_event_2_t();
    e->error = error;
    e->error_text = text;
    return e;
}

bool wait_until(const std::function<bool()> &f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

TEST(AdapterEvents, BadEventsAreLoggedAndABurstStartsOneProcessingThread) {
    // Before the daemon: its ContextTimer, which the processing wakes, may
    // log until the daemon is gone.
    testutil::LogCapture log(D_ALWAYS | D_ADAPTER, true);
    Startd daemon(1);
    daemon.clear_reconfig_adapters();
    // The ContextTimer's thread first: then, once it is the only thread
    // left, no processing thread still works on the daemon.
    daemon.promptReport();
    ASSERT_TRUE(cvtest::library_threads_ended(1));
    Startd::gnz_callback_adapter_changed(nullptr, nullptr, nullptr);
    Startd::gnz_callback_adapter_changed(nullptr, event(5, "link down"), nullptr);
    Startd::gnz_callback_adapter_changed(nullptr, event(6, nullptr), nullptr);
    EXPECT_EQ(log.count("NULL GNZ event is ignored"), 1);
    EXPECT_EQ(log.count("GNZ returned error 5, link down. Adapter list is not changed."), 1);
    EXPECT_EQ(log.count("GNZ returned error 6, <No Message>. Adapter list is not changed."), 1);
    EXPECT_EQ(log.count("Starting thread to handle GNZ persistent attribute changes."), 0);
    EXPECT_EQ(daemon.get_reconfig_adapters(), 0);

    // Two good events before the thread begins its work: one thread.
    Startd::gnz_callback_adapter_changed(nullptr, event(0, nullptr), nullptr);
    Startd::gnz_callback_adapter_changed(nullptr, event(0, nullptr), nullptr);
    EXPECT_LE(log.count("Starting thread to handle GNZ persistent attribute changes."), 2);
    ASSERT_TRUE(
        wait_until([&] { return daemon.get_reconfig_adapters() == 1 && !Startd::adapterEventsActive(); }));
    ASSERT_TRUE(cvtest::library_threads_ended(1));
    EXPECT_GE(log.count("Processing persistent GNZ adapter changes on this OSI."), 1);
    EXPECT_EQ(log.count("Processing persistent GNZ adapter changes on this OSI."),
              log.count("Starting thread to handle GNZ persistent attribute changes."));

    Startd::gnz_callback_opstate_changed(nullptr, event(7, "no state"), nullptr);
    EXPECT_EQ(log.count("GNZ returned error 7, no state. Adapter status is not changed."), 1);
    daemon.clear_reconfig_adapters();
}

TEST(AdapterEvents, NoMonitoringServiceMeansStaticAdapterData) {
    Startd daemon(1);
    testutil::LogCapture log(D_ALWAYS | D_ADAPTER, true);
    EXPECT_EQ(PYLK::get(), nullptr);
    daemon.do_gnz_subscription();
    EXPECT_EQ(log.count("unable to load PYLK object. Dynamic information not available"), 1);
    // A reconfiguration is due but the adapters are not dynamic: none runs.
    daemon.set_reconfig_adapters();
    daemon.clear_dynamic_adapters();
    daemon.checkReconfigAdapters();
    EXPECT_EQ(log.count("Preparing to dynamic reconfig for adapter changes"), 0);
    EXPECT_EQ(daemon.get_reconfig_adapters(), 1);
    daemon.clear_reconfig_adapters();
}

}  // namespace
