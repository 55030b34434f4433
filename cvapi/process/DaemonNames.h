// The daemons' names, service names and socket file names.
#ifndef CVAPI_PROCESS_DAEMONNAMES_H
#define CVAPI_PROCESS_DAEMONNAMES_H

extern const char *const cmName;
extern const char *const cmName_DCE;
extern const char *const scheddName;
extern const char *const startdName;
extern const char *const starterName;
extern const char *const masterName;
extern const char *const kbddName;
extern const char *const NegotiatorService;
extern const char *const NegotiatorCollectorService;
extern const char *const NegotiatorUnixStreamFileName;
extern const char *const ScheddService;
extern const char *const ScheddStatusService;
extern const char *const ScheddSslService;
extern const char *const NegotiatorSecureService;
extern const char *const StartdService;
extern const char *const StartdUnixStreamFileName;
extern const char *const StartdUnixDgramFileName;
extern const char *const MasterService;

#endif
