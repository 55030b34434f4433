// The spool directory of the job queue daemon (Spool.cpp).
#ifndef SCHEDD_SPOOL_SPOOL_H
#define SCHEDD_SPOOL_SPOOL_H

// The job number of an exact spool file name of a job ("job%06d.jcf",
// "job%06d.ickpt.%d", "job%06d.ckpt.%d", or "job%06d.ickpt.%d.tmp", an
// executable still being received: *partial is then set), else -1. Only
// such files are removed at start-up: those of jobs not stored, and every
// partial one.
long cv_spool_name_number(const char *name, bool *partial = nullptr);

#endif
