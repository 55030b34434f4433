// A machine's network adapters as the administration file describes them:
// the machine stanza's `adapter_stanzas` names adapter stanzas, each with
// `adapter_name` (the device), `interface_address` and `network_type`.
//
// Both functions read the installed configuration (CvConfigTree); the
// strings they fill are copies.
#ifndef CVAPI_MODEL_ADAPTERINFO_H
#define CVAPI_MODEL_ADAPTERINFO_H

#include "cvapi/base/cvstring.h"

class Machine;

// The machine's primary adapter: the first adapter stanza that its machine
// stanza names. Fills `name` (adapter_name) and `address`
// (interface_address) and answers 0; answers 1, leaving both as they were,
// when the machine is null, has no machine stanza, names no adapter
// stanza, or its first one is not in the file.
int getPrimaryAdapterInfo(Machine *machine, string &name, string &address);

// The network of an adapter: the network_type of the adapter stanza whose
// adapter_name and interface_address are `name` and `address`, else (no
// such stanza, or it names no network) the cluster's DEFAULT_NETWORK.
// Answers 0 when the network came from the adapter stanza, 1 when it is
// the default.
int EvaluateAdapterPhysnet(const string &name, const string &address, string &network);

#endif
