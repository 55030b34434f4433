// Stand-in of the step's priority, wall-clock and job-key operations, until
// they are built: calculate_sysprio keeps the current priority.
// Replace this file in place.
#include "cm/model/cmStep.h"

int cmStep::calculate_sysprio()
{
    return _sysprio;
}
