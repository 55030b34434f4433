#include "cvapi/process/DaemonNames.h"

const char *const cmName = "Corv_negotiator";
const char *const cmName_DCE = "Corv_negotiator";
const char *const scheddName = "Corv_schedd";
const char *const startdName = "Corv_startd";
const char *const starterName = "Corv_starter";
const char *const masterName = "Corv_master";
const char *const kbddName = "Corv_kbdd";
const char *const NegotiatorService = "corv_negotiator";
const char *const NegotiatorCollectorService = "corv_collector";
const char *const NegotiatorUnixStreamFileName = "corv_negotiator_stream";
const char *const ScheddService = "corv_schedd";
const char *const ScheddStatusService = "corv_schedd_status";
const char *const ScheddSslService = "corv_schedd_ssl";
const char *const NegotiatorSecureService = "corv_negotiator_secure";
const char *const StartdService = "corv_startd";
const char *const StartdUnixStreamFileName = "corv_startd_stream";
const char *const StartdUnixDgramFileName = "corv_startd_dgram";
const char *const MasterService = "corv_master";
