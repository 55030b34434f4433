#include "cm/fairshare/cmFairShare.h"

#include <cfloat>

double cmFairShare::cpu_per_share = DBL_MAX;
double cmFairShare::cnode_seconds_per_share = DBL_MAX;
int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_VQ_cnodes = 0;
