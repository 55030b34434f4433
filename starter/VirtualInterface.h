// Mounting and unmounting the virtual addresses of a step (kivo-ifcfg and
// /sbin/ifconfig, both through execv; ParallelMgr uses these).
#ifndef STARTER_VIRTUALINTERFACE_H
#define STARTER_VIRTUALINTERFACE_H

#include "cvapi/base/cvstring.h"

// 1 when `name` is an interface name: 1 to 15 of [A-Za-z0-9_.:-].
int cv_good_interface_name(const char *name);
// kivo-ifcfg beside the starter program, else /usr/libexec/kivo-ifcfg.
string cv_kivo_ifcfg_path();
// Runs `helper` (effective user root) with the network, address, netmask
// and lock path; its last non-empty output read, cut at its first newline,
// is the interface's name: 0 with `name`, -1 with `error` when the helper
// could not run or named no usable interface.
int cv_mount_virtual_interface(const string &helper, const string &physnet, const string &address,
                               const string &netmask, string &name, string &error);
// "/sbin/ifconfig <name> down" (execv, effective user root): 0 when it
// succeeded, -1 otherwise (a name that is no interface name is refused).
int cv_unmount_virtual_interface(const string &name);

#endif
