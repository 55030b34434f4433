// One listener of a process (NetProcess.cpp makes them; the stream
// listeners are served by CvConnServer.cpp).
#ifndef CVAPI_PROCESS_CVLISTENER_H
#define CVAPI_PROCESS_CVLISTENER_H

#include <atomic>

#include "cvapi/base/cvstring.h"

class ListenInfo;
class NetProcess;

struct CvListener {
    enum Kind { TCP_STREAM, UNIX_STREAM, UDP_DGRAM, UNIX_DGRAM };
    Kind kind;
    ListenInfo *info;  // not owned
    int port;
    string path;
    int threaded;
    std::atomic<int> state;  // 0 running, 2 stopping (changed by CAS)
    int thread_done;         // guarded by the process's _listen_lock
    NetProcess *proc;
    CvListener()
        : kind(TCP_STREAM), info(nullptr), port(0), threaded(1), state(0), thread_done(1), proc(nullptr) {}
};

#endif
