// The monitoring client (see Pylk.h): none on these machines.
#include "cvapi/process/Pylk.h"

PYLK *PYLK::get() { return nullptr; }
