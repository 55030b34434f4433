// Orderings of the negotiator's trees. Each answers negative, zero or
// positive as the element sorts before, with or after the key.
#include "cm/core/cm.h"

namespace {
int address_order(void *a, void *b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

int step_id_compare(void *element, void *key)
{
    return strcmpx(static_cast<cmStep *>(element)->id().chars(), static_cast<string *>(key)->chars());
}

int job_id_compare(void *element, void *key)
{
    return strcmpx(static_cast<cmJob *>(element)->id().chars(), static_cast<string *>(key)->chars());
}

int class_name_compare(void *element, void *key)
{
    return strcmpx(static_cast<ClassRec *>(element)->name(), static_cast<const char *>(key));
}

int user_name_compare(void *element, void *key)
{
    return strcmpx(static_cast<UserRec *>(element)->name(), static_cast<const char *>(key));
}

int group_name_compare(void *element, void *key)
{
    return strcmpx(static_cast<GroupRec *>(element)->name(), static_cast<const char *>(key));
}

int reservation_id_compare(void *element, void *key)
{
    return address_order(element, key);
}

int machine_prio_compare(void *a, void *b) { return address_order(a, b); }
int RESmachine_prio_compare(void *a, void *b) { return address_order(a, b); }
int step_preempted_prio_compare(void *a, void *b) { return address_order(a, b); }
int step_prio_compare(void *a, void *b) { return address_order(a, b); }
int step_compare(void *a, void *b) { return address_order(a, b); }
int reservation_start_time_compare(void *a, void *b) { return address_order(a, b); }
