// The client of the cluster technology's resource-monitoring service: its
// sessions, event registrations and dispatching. No monitoring service
// exists on these machines: PYLK::get() answers null, and a daemon runs on
// its static adapter data.
#ifndef CVAPI_PROCESS_PYLK_H
#define CVAPI_PROCESS_PYLK_H

typedef unsigned long long qk_resource_handle;

// One event of the service: its error (0 success) and text, the network
// interface it is about, and the attribute values (for an operational
// state change the first is the new state).
struct zr_event_2_t {
    unsigned error;
    const char *error_text;
    qk_resource_handle resource;
    unsigned values[4];
    int value_count;
};

typedef void (*zr_event_callback)(void *session, zr_event_2_t *event, void *arg);

class PYLK {
  public:
    virtual ~PYLK() {}
    // The client; null when its libraries cannot be loaded.
    static PYLK *get();
    virtual int startSession(void **session) = 0;
    // 1 on success.
    virtual int registerForEvent(char *resource_class, char *expression, zr_event_callback callback,
                                 void *session, void *&handle) = 0;
    // 1 while it keeps dispatching; the callbacks run inside it.
    virtual int dispatchEvent(void *session) = 0;
    virtual void unregisterForEvent(void *handle, void *session) = 0;
    virtual void endSession(void *session) = 0;
    virtual void freeEvent(zr_event_2_t *event) = 0;
};

#endif
