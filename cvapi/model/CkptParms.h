// The checkpoint order that goes to a master daemon, and the choice of the
// checkpoint file a SavoPlex helper writes next. The order record itself
// (CkptParms, sub-type 83) is in CmdRecords.h.
//
// SavoplexCkptParms (sub-type 85): every CkptParms field, then the step's
// checkpoint job id (the id the checkpoint library knows the job by), the
// step's checkpoint path (absolute), a mark that an abort was caused by an
// overrun of the checkpoint time limit, the step's own checkpoint-time
// limit, and the identity of the job's owner the helper runs as. The
// record keeps a copy of that identity of its own (user name, uid, gid,
// group name, groups and flags; never exported security parts), so that it
// outlives the job it was taken from.
//
// getSavoplexCkptTag(path): the number (0 or 1) of the newer complete
// checkpoint of the pair "<path>/ckpt_0", "<path>/ckpt_1"; 0 when neither
// is complete. The checkpoint helper's link "<path>/ckpt_current" names
// the checkpoint directory it completed last; without such a link, a
// checkpoint is complete when it is a regular file holding a
// "time <seconds>" line, and the newer one has the later time, on a tie
// the later modification. The next
// checkpoint goes into the other file (1 when the answer is 0), so that a
// failed checkpoint never destroys the last good one.
#ifndef CVAPI_MODEL_CKPTPARMS_H
#define CVAPI_MODEL_CKPTPARMS_H

#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Credential.h"

class SavoplexCkptParms : public CkptParms {
  public:
    CV_FIELDS(SavoplexCkptParms);

    explicit SavoplexCkptParms(CmdType type = CMD_FROM_COMMAND);
    ~SavoplexCkptParms() override;
    int sub_type() const override { return CV_SAVOPLEX_CKPT_PARMS; }
    const char *type_name() const override { return "SavoplexCkptParms"; }

    // Copies the order fields of `from` (everything CkptParms carries).
    void copyOrder(const CkptParms &from);
    // The owner's identity: a copy of `c` replaces the one held (null
    // drops it).
    void setCredential(const Credential *c);
    Credential *credential() const { return _credential; }

    string savoplex_job_id;
    string ckpt_path;
    bool limit_exceeded;
    CvLimit step_ckpt_limit;

  private:
    Credential *_credential;  // owned copy
};

int getSavoplexCkptTag(const string &path);

#endif
