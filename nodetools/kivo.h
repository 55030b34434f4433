// The checkpoint glue shared by the four checkpoint programs
// (cv_kivo-execute, cv_kivo-restart, cv_kivo-checkpoint,
// cv_kivo-restarter): each compiles kivo.cpp in and defines `cmdName`.
//
// The checkpoint library is loaded from the fixed path
// "/usr/lib64/libkivo.so" (no variable of the environment can name another
// one); its three entry points must all be there. Through the
// initialisation callback the library hands back the argument list of its
// per-node program, which goes to the standard output as one line for the
// starter. The job of the step comes from the job information file that
// the starter names in CORV_JOBINFO_FILE.
#ifndef NODETOOLS_KIVO_H
#define NODETOOLS_KIVO_H

#include "cvapi/base/CvError.h"
#include "cvapi/base/Printer.h"

class Job;

// ---- the checkpoint library's interface

extern "C" {

typedef unsigned kivo_mode_t;

// A failure of an entry point: a code and a message (the library's).
typedef struct kivo_err {
    const char *code;
    const char *message;
} kivo_err_t;

// The library's configuration record (filled by setupKivoConfig).
typedef struct _kivo_cfg {
    const char *log_file;          // KIVO_LOG_FILE
    const char *log_priority;      // KIVO_LOG_PRIORITY
    const char *kivos_log;         // KIVO_KIVOS_LOG
    const char *kvo_log;           // KIVO_KVO_LOG
    const char *kvo_log_priority;  // KVO_LOG_PRIORITY
    int reserved;                  // 0
    const char *restore_stdio0;    // KIVO_FD_RESTORESTDIO0
} _kivo_cfg_t;

typedef int (*kivo_init_callback_t)(kivo_mode_t mode, int count, char **nodes, char *vip_mask, char **vips,
                                    int argc, char **argv, void *init_data);

typedef kivo_err_t *(*kivo_execute_t)(const char *jobid, const char *physnet, int no_cooperation, int unused,
                                      int count, char **nodes, const char *netmask, char **vnodes,
                                      _kivo_cfg_t *config, kivo_init_callback_t callback, void *, void *,
                                      void *, void *, void *);
typedef kivo_err_t *(*kivo_restart_t)(const char *jobid, const char *physnet, int count, char **nodes,
                                      const char *restart_dir, _kivo_cfg_t *config,
                                      kivo_init_callback_t callback, void *, void *, void *, void *, void *,
                                      void *, void *);
typedef kivo_err_t *(*kivo_checkpoint_t)(const char *jobid, const char *directory, const char *option, void *,
                                         void *);
}

// ---- the glue

// The program's name ("cv_kivo-execute" ...), defined by each program.
extern const char *const cmdName;

extern const char *const libkivo_name;
extern void *libkivo_handle;
struct KivoFunctions {
    kivo_execute_t kivo_execute = nullptr;
    kivo_restart_t kivo_restart = nullptr;
    kivo_checkpoint_t kivo_checkpoint = nullptr;
};
extern KivoFunctions kivo_func;
// The printer on standard error for failure reports.
extern Printer *errorPrinter;

// Loads the library and finds its three entry points; throws CvError*.
void loadKivoLibrary();
void closeKivoLibrary();
extern "C" int kivo_init_callback(kivo_mode_t mode, int count, char **nodes, char *vip_mask, char **vips,
                                  int argc, char **argv, void *init_data);
// The job of the job information file; throws CvError*.
Job *getJobInfo();
void setupPrinters();
void setupKivoConfig(_kivo_cfg_t *record);
// The step's machines and their virtual-address machines, the step's own
// entry first (heap copies the caller frees); throws CvError*.
void buildNodeList(Job *job, int *count, char ***nodes, char ***vnodes);
void freeNodeList(int count, char **nodes, char **vnodes);

// The job of the job information file and its node lists: 0, or 1 after
// the failure was reported (nothing is left to free then).
int readJobAndNodes(Job *&job, int &count, char **&nodes, char **&vnodes);
// An error of the checkpoint programs (D_SEVERE and D_ALWAYS, severity 1).
CvError *kivoError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Makes errorPrinter the default, then explains `e` under D_SEVERE and
// deletes it.
void reportError(CvError *e);
// A failure report on the error printer (D_SEVERE).
void reportFailure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
