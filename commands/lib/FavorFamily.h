// The favour family: cvfavorjob (job steps, OrderJob) and cvfavoruser
// (users, OrderUser) share one main program; administrators only.
#ifndef COMMANDS_LIB_FAVORFAMILY_H
#define COMMANDS_LIB_FAVORFAMILY_H

enum FavorKind { FAVOR_JOB = 0, FAVOR_USER = 1 };

[[noreturn]] void favor_main(FavorKind kind, int argc, char **argv);

#endif
