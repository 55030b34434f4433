// Settings of the machine the program runs on: per-daemon log settings, the
// directories, the ports, and the fields of its machine stanza. Built with
// the cluster record by each reading of the configuration and, like it,
// never freed (CvConfigTree::local_settings()).
//
// Keywords allowed both in the global file and in machine stanzas
// (MAX_STARTERS, SCHEDD_RUNS_HERE, STARTD_RUNS_HERE) take the machine
// stanza's value when it sets one, else the global one.
#ifndef CVAPI_CONFIG_CVLOCALSETTINGS_H
#define CVAPI_CONFIG_CVLOCALSETTINGS_H

#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/Keywords.h"

class CvCluster;
class CvStanza;

struct CvDaemonLogSettings {
    string program;  // path of the daemon's program
    string log_file;
    dflags_t debug_flags = 0;  // categories named by <DAEMON>_DEBUG
    string debug_text;         // <DAEMON>_DEBUG as written
    int64_t max_log_size = 0;
    int64_t max_log_buffer = 0;
    bool trunc_on_open = false;
};

class CvLocalSettings {
  public:
    CvLocalSettings(const char *host_name, const CvCluster *cluster, CvStanza *machine_stanza);
    ~CvLocalSettings();

    // The name this machine is known by (the host name given to the reader,
    // or gethostname).
    const string &host_name() const { return _host; }
    // The machine's stanza (its own, else the "default" machine stanza, else
    // null); owned by these settings.
    const CvStanza *machine_stanza() const { return _stanza; }
    // 1 when the administration file has a stanza of this machine's own.
    int is_configured() const { return _configured; }

    const CvDaemonLogSettings &daemon(CvDaemon d) const {
        return _daemons[d < 0 || d >= CV_DAEMON_COUNT ? 0 : d];
    }

    const char *release_dir() const { return _release.chars(); }
    const char *bin_dir() const { return _bin.chars(); }
    const char *log_dir() const { return _log.chars(); }
    const char *spool_dir() const { return _spool.chars(); }
    const char *execute_dir() const { return _execute.chars(); }
    const char *comm_dir() const { return _comm.chars(); }
    const char *history_file() const { return _history.chars(); }

    int negotiator_stream_port() const { return _ports[0]; }
    int negotiator_collector_port() const { return _ports[1]; }
    int schedd_stream_port() const { return _ports[2]; }
    int schedd_status_port() const { return _ports[3]; }
    int startd_stream_port() const { return _ports[4]; }
    int startd_dgram_port() const { return _ports[5]; }
    int master_stream_port() const { return _ports[6]; }
    int master_dgram_port() const { return _ports[7]; }

    int max_starters() const { return _max_starters; }
    bool schedd_runs_here() const { return _schedd_runs_here; }
    bool startd_runs_here() const { return _startd_runs_here; }
    // From the machine stanza (defaults when there is none).
    int max_jobs_scheduled() const;
    bool master_node_exclusive() const;
    bool reservation_permitted() const;

  private:
    CvLocalSettings(const CvLocalSettings &) = delete;
    CvLocalSettings &operator=(const CvLocalSettings &) = delete;

    string _host;
    CvStanza *_stanza;
    int _configured;
    CvDaemonLogSettings _daemons[CV_DAEMON_COUNT];
    string _release, _bin, _log, _spool, _execute, _comm, _history;
    int _ports[8];
    int _max_starters;
    bool _schedd_runs_here;
    bool _startd_runs_here;
};

#endif
