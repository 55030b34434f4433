// The configuration object of a process (CvNetProcess::theConfig): made by
// the process's allocateConfig(), it reads the process-wide configuration
// (CvConfigTree) and tells whether the files changed since. One class per
// kind of program, so that each finds its own log settings:
//
//   CvConfigCM       Corv_negotiator        CvConfigStart    Corv_starter
//   CvConfigSchedd   Corv_schedd            CvConfigMaster   Corv_master
//   CvConfigStartd   Corv_startd            CvConfigKbdd     Corv_kbdd
//   CvConfigApi      commands and helper programs (no log settings)
#ifndef CVAPI_CONFIG_CVPROCESSCONFIG_H
#define CVAPI_CONFIG_CVPROCESSCONFIG_H

#include "cvapi/base/cvstring.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvConfig.h"

class CvProcessConfig : public CvConfig {
  public:
    // `daemon`: a CvDaemon, or -1 for a program without log settings.
    explicit CvProcessConfig(int daemon);

    const char *type_name() const override { return "CvProcessConfig"; }

    // Reads and installs the configuration: `path`, else
    // CvConfigTree::default_config_path(). 0, or -1 with `why` (logged
    // unless `quiet`).
    int read(const char *path = nullptr, string *why = nullptr, const char *host_name = nullptr,
             int quiet = 0);
    // Reads the installed files again (SIGHUP); the installed configuration
    // stays when that fails.
    int reread(string *why = nullptr);
    // 1 while the files are as last read (0 when one changed or vanished,
    // or nothing was read).
    int isUptoDate() override;

    int daemon() const { return _daemon; }
    // This program's log settings in the installed configuration; null for
    // CvConfigApi or before a reading.
    const CvDaemonLogSettings *log_settings() const;

  private:
    int _daemon;
};

class CvConfigCM : public CvProcessConfig {
  public:
    CvConfigCM() : CvProcessConfig(CV_NEGOTIATOR) {}
};

class CvConfigSchedd : public CvProcessConfig {
  public:
    CvConfigSchedd() : CvProcessConfig(CV_SCHEDD) {}
};

class CvConfigStartd : public CvProcessConfig {
  public:
    CvConfigStartd() : CvProcessConfig(CV_STARTD) {}
};

class CvConfigStart : public CvProcessConfig {
  public:
    CvConfigStart() : CvProcessConfig(CV_STARTER) {}
};

class CvConfigMaster : public CvProcessConfig {
  public:
    CvConfigMaster() : CvProcessConfig(CV_MASTER) {}
};

class CvConfigKbdd : public CvProcessConfig {
  public:
    CvConfigKbdd() : CvProcessConfig(CV_KBDD) {}
};

class CvConfigApi : public CvProcessConfig {
  public:
    CvConfigApi() : CvProcessConfig(-1) {}
};

#endif
