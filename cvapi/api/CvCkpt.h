// Checkpointing one running job step from a command.
//
//   CV_CKPT_ERROR_DATA ed = {};
//   CV_CKPT_REQUEST r = {CV_API_VERSION, step, CV_CKPT_CONTINUE, 1, 2, &ed, 0, 0, 0};
//   switch (cv_ckpt(&r)) {
//   case 0: ...   // with wait: r.result 0 the checkpoint succeeded, else it
//                 //   failed (ed says why); without: the order was taken
//   case 1: ...   // with wait: the order was taken, but no outcome came back
//   default: ...  // the order failed (ed says why)
//   }
//   free(ed.error_msg);
//
// The order goes to the job queue daemon of the step's host (host.job.step,
// the host defaulting to this machine) as CkptOrder (94): one CkptParms
// record (CmdRecords.h) from a user (origin 0) of the kind continue 1,
// terminate 2 or hold 3, its flag 1 when the requester waits for the
// result; the daemon answers one int, 1 when it read the order. With wait, the record names the port of a
// CvReturnPort on which the command then waits (at most CV_CKPT_WAIT_MS)
// for the daemon's CkptUpdate (93) about the step: its end (event 3) with
// the checkpoint's return code and message, or a start failure (event 4)
// with the reason. Other updates (a start, event 1) are taken and waited
// past.
//
// The error data's message is a malloc'd text (the caller frees it) of at
// most CV_CKPT_MAX_MESSAGE bytes; its length is in error_msg_len; the
// primary error code is the checkpoint's return code (or the library's
// negative result).
#ifndef CVAPI_API_CVCKPT_H
#define CVAPI_API_CVCKPT_H

struct CV_CKPT_ERROR_DATA {
    char *error_msg;
    int primary_error;
    int secondary_error[2];
    int reserved;
    int error_msg_len;
    int spare[8];
};

enum { CV_CKPT_CONTINUE = 0, CV_CKPT_TERMINATE = 1, CV_CKPT_HOLD = 2 };

struct CV_CKPT_REQUEST {
    int version;                     // CV_API_VERSION
    char *step_id;                   // host.jobid.stepid
    int ckpt_kind;                   // CV_CKPT_CONTINUE, CV_CKPT_TERMINATE, CV_CKPT_HOLD
    int wait;                        // 1: wait for the outcome
    int fixed;                       // 2
    CV_CKPT_ERROR_DATA *error_data;  // filled by the library
    int result;                      // 0 when the checkpoint succeeded
    int reserved1;
    int reserved2;
};

enum { CV_CKPT_WAIT_MS = 30 * 60 * 1000, CV_CKPT_MAX_MESSAGE = 8192 };

// Results besides 0 and 1: the record is not valid (nothing sent), the
// order could not be sent or was not taken, the step's checkpoint failed
// to start.
enum { CV_CKPT_INVALID = -1, CV_CKPT_NOT_SENT = -2, CV_CKPT_START_FAILED = -3 };

int cv_ckpt(CV_CKPT_REQUEST *request);

// Non-zero on the ORVOS system; 0 here.
int cv_is_ORVOS();

#endif
