// Listener descriptions (see ListenInfo.h).
#include "cvapi/streams/ListenInfo.h"

#include "cvapi/streams/FileDesc.h"

ListenInfo::ListenInfo() : _fdesc(nullptr) {}

ListenInfo::~ListenInfo() { delete _fdesc; }

void ListenInfo::set_fdesc(FileDesc *fd) {
    // Without this test, passing the current object again would delete it and then store the
    // dangling pointer.
    if (fd == _fdesc) return;
    delete _fdesc;
    _fdesc = fd;
}

int ListenInfo::fd() const { return _fdesc ? _fdesc->fd() : -1; }

void ListenInfo::close() {
    if (_fdesc) _fdesc->close();
}

const string &ListenInfo::identity() { return _identity; }

InetListenInfo::InetListenInfo(int port_, const char *service_)
    : port(port_), service(service_), security(SECURITY_NONE), thread(nullptr) {}

const string &InetListenInfo::identity() {
    // A text given to set_identity takes precedence. Port 5000 gives "port 5000"; once built, the
    // text does not follow later changes of port.
    if (_identity.empty()) {
        _identity = "port ";
        _identity += port;
    }
    return _identity;
}

UnixListenInfo::UnixListenInfo(const char *path_, uid_t uid_, gid_t gid_)
    : path(path_), uid(uid_), gid(gid_) {}
