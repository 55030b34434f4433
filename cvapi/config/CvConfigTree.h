// The process's configuration: the global configuration file and the
// administration file it names, read into typed keyword values (CvCluster,
// CvLocalSettings) and stanzas (CvStanza) looked up by name and CV_Type.
// File syntax: ConfigFile.h and etc/corv.conf, etc/corv.admin.
//
// Reading is all or nothing: the files are read into a new configuration,
// which replaces the installed one only when it is complete (both files
// readable, the administration file named, the "default" class, user and
// group stanzas present). Otherwise the installed configuration stays, the
// call answers -1 and says why (and logs it). Bad values do not fail a
// reading: each is logged and its default used.
//
// Locking: the daemons hold the "Configuration" lock (SemaphoreConfig)
// shared while they work and take it exclusively around reread(); that is
// what keeps this_cluster and the local settings steady for them. The
// lookups here are also safe without it: stanzas are reference counted,
// and cluster records and local settings are never freed.
//
// Generations: each installed configuration gets the next value of the
// global count (CvConfig::next_config_count, under "config_count_lock"; 1
// for the first); its stanzas carry it as their generation, so
// CvConfig::isCurrent() tells whether a stanza belongs to the installed
// configuration. The reader also installs CvConfig::_addStanzaFcn, through
// which machines register their features and pools (add_stanza).
#ifndef CVAPI_CONFIG_CVCONFIGTREE_H
#define CVAPI_CONFIG_CVCONFIGTREE_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/config/Keywords.h"

class CvConfigTree {
  public:
    // ---- reading
    // Reads the global file `path` and the administration file it names
    // (ADMIN_FILE; relative to the global file's directory) and installs
    // them. `host_name` is the name of this machine for its machine stanza
    // (null: gethostname). 0 on success, -1 with `why` on failure, which is
    // logged unless `quiet` (the caller reports it).
    static int read(const char *path, string *why = nullptr, const char *host_name = nullptr, int quiet = 0);
    // Reads the files of the installed configuration again (SIGHUP); -1
    // with `why` when there is none or the new reading fails. Files that
    // name no central manager, where the installed configuration names
    // one, are refused and the installed configuration stays.
    static int reread(string *why = nullptr);
    // Whether reread() would take the files as they are now: 0, or -1 with
    // `why`. Nothing is installed or logged.
    static int check_reread(string *why = nullptr);
    // 1 when a configuration is installed.
    static int is_configured();
    // The global file a program reads when told nothing: $CORV_CONFIG,
    // else "/etc/corv.conf".
    static const char *default_config_path();
    // Paths of the installed files ("" when none).
    static string config_file();
    static string admin_file();
    // 1 when a file of the installed configuration changed on disk (or
    // vanished) since it was read.
    static int files_changed();

    // ---- stanzas
    // The stanza `name` of `type`, referenced (the caller rel_refs it), or
    // null. Machine, adapter and cluster names ignore letter case; a machine
    // is also found by its name without the domain.
    static CvStanza *find_stanza(const char *name, int type);
    // The same, else the "default" stanza of the type (null only when the
    // type has none).
    static CvStanza *get_stanza(const char *name, int type);
    // Names of the stanzas of a type, in file order ("default" included).
    static std::vector<string> stanza_names(int type);
    // Feature (CV_FEATURE_LIST) and pool (CV_POOL_LIST) entries that
    // machines register: the entry of that name, created when missing;
    // referenced. Null for other types. These entries outlive rereads.
    static CvStanza *add_stanza(const char *name, int type);

    // ---- cluster and machine
    // The local cluster of the installed configuration (null before the
    // first reading). See CvCluster.h for how long a pointer stays valid.
    static CvCluster *this_cluster;
    // The same, read atomically (for threads that hold no Configuration lock).
    static CvCluster *cluster();
    static const CvLocalSettings *local_settings();

    // ---- keyword values as text
    // The value the global file gives `keyword` (any case; "NAME[sub]" for
    // subscripted keywords), after $(NAME) substitution, as a heap copy
    // (new[]; free with delete[]); null when the file does not give it.
    static char *param(const char *keyword);
    // 1 when param(keyword) equals `value` ignoring case.
    static int param_has_value_ic(const char *keyword, const char *value);

    // ---- generations (CvConfig's global count)
    static int global_config_count();

    // Configuration categories; their meaning belongs to the programs that
    // set them (the negotiator sets the first to 2).
    static int categories[8];

    // ---- notification
    // Called, in the reading thread, after each installed (re)reading.
    typedef void (*ReconfigHook)(void *arg);
    static void add_reconfig_hook(ReconfigHook fn, void *arg);
};

#endif
