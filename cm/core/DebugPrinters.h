// Diagnostic dumps of the negotiator's step and reservation trees, written
// at each parameter set-up when the configuration sets "print_btree_info"
// or "print_btree_info_cm" to "true".
#ifndef CM_CORE_DEBUGPRINTERS_H
#define CM_CORE_DEBUGPRINTERS_H

void print_cmStep(const char *path);
void print_cmReservation(const char *path);

#endif
