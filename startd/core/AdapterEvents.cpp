// Dynamic adapter changes: the subscription to the monitoring service's
// network interface events, its two callbacks, the processing of
// persistent changes and the adapter reconfiguration they lead to.
#include <atomic>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CvConfig.h"
#include "cvapi/process/Pylk.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace {

std::atomic<int> g_reconfig_adapters{0};
std::atomic<int> g_dynamic_adapters{0};
std::atomic<int> g_gnz_subscribed{0};
// Set while a reread for adapter changes runs.
std::atomic<int> g_adapter_reread{0};
int g_adapter_events_active = 0;
Semaphore g_adapter_event_lock(1, 0);

CvConfig *dynamic_machine() {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    return m != nullptr ? m->getDynamicMachine() : nullptr;
}

const char *host_name() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr ? ls->host_name().chars() : "";
}

void free_event(zr_event_2_t *e) {
    if (e == nullptr) return;
    if (PYLK *p = PYLK::get())
        p->freeEvent(e);
    else
        delete e;
}

}  // namespace

void Startd::set_reconfig_adapters() { g_reconfig_adapters = 1; }
void Startd::clear_reconfig_adapters() { g_reconfig_adapters = 0; }
int Startd::get_reconfig_adapters() { return g_reconfig_adapters.load(); }
void Startd::set_dynamic_adapters() { g_dynamic_adapters = 1; }
void Startd::clear_dynamic_adapters() { g_dynamic_adapters = 0; }
int Startd::get_dynamic_adapters() { return g_dynamic_adapters.load(); }

// ---- adapter reconfiguration -----------------------------------------------------------

int Startd::adapterRereadRunning() { return g_adapter_reread.load(); }

void Startd::checkReconfigAdapters() {
    if (get_reconfig_adapters() && get_dynamic_adapters()) reconfigAdapters();
}

void Startd::reconfigAdapters() {
    static const char *const fn = "static void Startd::reconfigAdapters()";
    Startd *d = theStartd;
    if (d == nullptr) return;
    dprintfx(D_ADAPTER, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", fn, host_name());
    d->clear_reconfig_adapters();
    // The reread runs alone, as a reread for SIGHUP does: the calling
    // thread gives its shared hold up for the write lock, and takes it
    // back afterwards.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cfg.v();
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             cfg.state());
    cfg.p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
    g_adapter_reread = 1;
    d->reconfig();
    g_adapter_reread = 0;
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
    cfg.v();
    cfg.pr();
    dprintfx(D_ADAPTER, "%s: dynamic reconfig for adapter changes for %s has completed.\n", fn, host_name());
}

// ---- the subscription ----------------------------------------------------------------------

void Startd::setup_gnz_subscription() {
    CvConfig *dm = dynamic_machine();
    if (dm == nullptr || g_gnz_subscribed.load()) return;
    g_gnz_subscribed = 1;
    const int rc =
        Thread::start(Thread::default_attrs, &Startd::gnz_subscription, this, 0, "Startd::gnz_subscription");
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "Can't start new thread to subscribe to gnz for dynamic adapter characteristics. rc = %d\n",
                 rc);
        ::_exit(1);
    }
}

void Startd::gnz_subscription(void *self) { static_cast<Startd *>(self)->do_gnz_subscription(); }

void Startd::do_gnz_subscription() {
    static const char *const fn = "void Startd::do_gnz_subscription()";
    PYLK *client = PYLK::get();
    dprintfx(D_ADAPTER, "%s: Thread to subscribe to gnz for dynamic adapter characteristics is active.\n",
             fn);
    void *session = nullptr;
    if (client == nullptr) {
        dprintfx(D_ALWAYS, "%s: unable to load PYLK object. Dynamic information not available\n", fn);
    } else if (client->startSession(&session) != 0) {
        dprintfx(D_ALWAYS, "%s: unable to start PYLK session. Dynamic information not available\n", fn);
    } else {
        char rclass[] = "Norrex.NetworkInterface";
        char changed[] = "ConfigChanged";
        char opstate[] = "OpState!=OpState@P";
        void *h1 = nullptr, *h2 = nullptr;
        const int r1 = client->registerForEvent(rclass, changed, gnz_callback_adapter_changed, session, h1);
        const int r2 =
            r1 == 1 ? client->registerForEvent(rclass, opstate, gnz_callback_opstate_changed, session, h2)
                    : 0;
        if (r1 == 1 && r2 == 1) {
            int rc;
            while ((rc = client->dispatchEvent(session)) == 1) {
            }
            dprintfx(D_ALWAYS, "%s: zr_dispatch returned error = %d.\n", fn, rc);
            set_reconfig_adapters();
        }
        if (h1 != nullptr) client->unregisterForEvent(h1, session);
        if (h2 != nullptr) client->unregisterForEvent(h2, session);
        client->endSession(session);
    }
    g_gnz_subscribed = 0;
}

void Startd::gnz_callback_adapter_changed(void *, zr_event_2_t *event, void *) {
    static const char *const fn =
        "static void Startd::gnz_callback_adapter_changed(void*, zr_event_2_t*, void*)";
    dprintfx(D_ALWAYS, "%s: GNZ detected an adapter change on this OSI.\n", fn);
    g_adapter_event_lock.p();
    if (event == nullptr) {
        dprintfx(D_ALWAYS, "%s: NULL GNZ event is ignored\n", fn);
    } else if (event->error != 0) {
        if (event->error_text != nullptr)
            dprintfx(D_ADAPTER, "%s: GNZ returned error %u, %s. Adapter list is not changed.\n", fn,
                     event->error, event->error_text);
        else
            dprintfx(D_ADAPTER, "%s: GNZ returned error %u, <No Message>. Adapter list is not changed.\n", fn,
                     event->error);
    } else if (!g_adapter_events_active) {
        g_adapter_events_active = 1;
        dprintfx(D_ALWAYS, "%s: Starting thread to handle GNZ persistent attribute changes.\n", fn);
        const int rc = Thread::start(Thread::default_attrs, &Startd::process_adapter_events_thread, nullptr,
                                     0, "Startd::process_adapter_events");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to process persistent GNZ data. rc = %d\n", rc);
            ::_exit(1);
        }
    }
    g_adapter_event_lock.v();
    free_event(event);
}

void Startd::gnz_callback_opstate_changed(void *, zr_event_2_t *event, void *) {
    static const char *const fn =
        "static void Startd::gnz_callback_opstate_changed(void*, zr_event_2_t*, void*)";
    dprintfx(
        D_ADAPTER,
        "%s: GNZ detected an OpState change on this OSI and sent event %p. Updating the Raw Adapter Table.\n",
        fn, (void *)event);
    if (event == nullptr) {
        dprintfx(D_ALWAYS, "%s: NULL GNZ event is ignored\n", fn);
        return;
    }
    if (event->error != 0) {
        if (event->error_text != nullptr)
            dprintfx(D_ADAPTER, "%s: GNZ returned error %u, %s. Adapter status is not changed.\n", fn,
                     event->error, event->error_text);
        else
            dprintfx(D_ADAPTER, "%s: GNZ returned error %u, <No Message>. Adapter status is not changed.\n",
                     fn, event->error);
    }
    // No dynamic machine record is kept here: nothing to update.
    free_event(event);
}

void Startd::process_adapter_events_thread(void *) { process_adapter_events(); }

void Startd::process_adapter_events() {
    static const char *const fn = "static void Startd::process_adapter_events()";
    dprintfx(D_ALWAYS,
             "%s: Processing persistent GNZ adapter changes on this OSI. Requesting complete dynamic "
             "reconfiguration.\n",
             fn);
    g_adapter_event_lock.p();
    g_adapter_events_active = 0;
    g_adapter_event_lock.v();
    Startd *d = theStartd;
    if (d == nullptr) return;
    d->set_reconfig_adapters();
    // The next poll runs at once and performs the reconfiguration.
    d->promptReport();
}

int Startd::adapterEventsActive() {
    g_adapter_event_lock.p();
    const int n = g_adapter_events_active;
    g_adapter_event_lock.v();
    return n;
}
