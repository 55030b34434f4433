// Job keys: small positive numbers, unique among the steps that hold one at
// the same time, that travel with a dispatched step to its machines.
//
// The allocator is the process object's (cm::createJobKey, recordJobKey,
// returnJobKey in JobKeys.cpp); when a step takes, records or returns its
// key is the step's business (cmStep::dispatched and friends).
//
//   createJobKey()            a free key, marked in use. The first key after
//                             start-up is (now & 0xFFEF), then the keys climb
//                             by one, wrap from 65519 to 1 and skip keys in
//                             use. -1 when all 65519 keys are in use: the
//                             caller must not dispatch the step.
//   recordJobKey(step, key)   a key a re-sent step already holds (after a
//                             negotiator restart). A free key is marked and
//                             becomes the last key; a held one gets a
//                             duplicate record, counting its holders. Keys
//                             outside 1..65519 come from a peer and are
//                             logged and ignored.
//   returnJobKey(step, key)   the key is freed when its last holder returns
//                             it. Keys outside 1..65519 are ignored.
//
// Lock: "job key lock" (write) for the whole of each call; nothing else
// guards the key set, the last key or the duplicate list. It is a leaf lock:
// nothing is taken inside it.
#ifndef CM_CORE_JOBKEYS_H
#define CM_CORE_JOBKEYS_H

enum {
    CM_JOB_KEY_MAX = 65519,         // keys are 1..CM_JOB_KEY_MAX; bit k-1 is key k
    CM_JOB_KEY_SEED_MASK = 0xFFEF,  // the first key: time & mask
};

#endif
