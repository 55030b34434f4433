// The three queue files of the job queue daemon, over QueueFile.
//
// JobQueue: one record per job, keyed by the job's number, holding the job
// and its steps routed with the job queue file's route flag 0x26000000; key
// 0 keeps the job-number counter (getCluster). ReservationQueue and
// FairShareQueue keep reservations and fair-share records the same way,
// keyed by a number of their own.
#ifndef CVAPI_QUEUEFILE_JOBQUEUE_H
#define CVAPI_QUEUEFILE_JOBQUEUE_H

#include <cstdint>
#include <map>
#include <mutex>

#include "cvapi/model/Step.h"
#include "cvapi/queuefile/QueueFile.h"

// The spool files of an arriving job that travel with its journal record,
// and whether one of them was synced apart (its name then needs a sync of
// the directory).
struct ArrivedFiles {
    std::vector<QueueFile::SpoolFile> files;
    bool sync_dir = false;
    // The files too large for the journal, written and synced before the
    // answer: their names (in the spool directory), sizes and cv_crc32,
    // which the job keeps to check them against before they are used.
    struct WrittenSum {
        string name;
        uint64_t size = 0;
        uint32_t crc = 0;
    };
    std::vector<WrittenSum> written_sums;
};

class Context;
class CvError;
class Job;
class JobRecordStream;

class JobQueue : public QueueFile {
  public:
    enum { ROUTE_FLAG = Step::QUEUE_FILE_ROUTE_FLAG };

    // A job's record holds all its steps and is written again at each
    // change of one of them (a quarter of a megabyte for a job of a hundred
    // steps): the base is rewritten once the journal's changes outgrow the
    // live records or this floor, whichever is larger.
    enum { JOB_JOURNAL_LIMIT = 128 * 1024 * 1024 };
    JobQueue(const char *path, int flags, int mode, ErrorCallback cb, void *arg)
        : QueueFile(path, flags, mode, cb, arg) {
        setJournalLimit(JOB_JOURNAL_LIMIT);
    }

    // Writes the job (all its steps) under its number: 0 once on disk, -1
    // on failure. `is_new` is 1 for a job that has just arrived: its number
    // must be one getCluster gave that no stored job uses, else nothing is
    // written and the answer is -2.
    //
    // Each step is read under its lock, never waiting for it: a step that
    // another thread holds for writing (it is being changed, and that thread
    // writes it when done) is written in the form it had at its last write
    // here. The step a caller names (update(Step&)) and the steps the
    // calling thread holds for writing are read as they stand.
    int store(Job *job, int is_new);
    // A new job with the spool files it brought (see QueueFile): the job
    // and its files are durable together, or the answer is negative.
    // `written`, when given, receives the record's bytes.
    int store(Job *job, std::vector<SpoolFile> files, bool sync_dir, std::string *written = nullptr);
    int update(Job &job);
    // Writes the job without waiting for the disk (see putRecordLater),
    // unless the record would be `last` (the bytes the caller's previous
    // write of the job wrote); `last` becomes the bytes of this write.
    int updateLater(Job &job, std::string &last);
    // A step is written with its whole job.
    int update(Step &step);
    // The same for a change of this step alone: the job's other steps are
    // written in the form of their last write here (those never written
    // here are read as update reads them), so that a run of changes to the
    // steps of a large job, one at a time, does not read every step each
    // time. A change to another step that its changer has not written yet
    // is left for that writer.
    int updateAlone(Step &step);
    // Removes the record of a job number.
    int remove(int key);
    // Decodes every stored job, in job-number order, and hands each to fn
    // (which takes it over). Records that do not decode into a job are
    // logged and skipped. Answers the number of jobs handed over.
    int scan(void (*fn)(Job *));
    int getCluster() { return nextCounter(); }
    void clearJobQueueKey(int key);

    // The error of the last constructor that failed, for callers that
    // caught something else.
    static CvError *err;

  private:
    friend class JobRecordStream;
    // The record of a job, `named` read as it stands: 1, or 0 (logged).
    // With `alone`, the steps but `named` that were written before are
    // written in that form (updateAlone).
    int encodeJob(Job *job, const Step *named, std::string &bytes, bool alone = false);
    // Encodes the job as encodeJob does and writes the record (putRecord)
    // from the encoding's own buffer: 0 or -1.
    int writeJob(Job *job, const Step *named, bool alone);
    int encodeOn(JobRecordStream &ms, Job *job);

    // The last form of each step of a job of several steps written here
    // (by job number, in step order), for the steps that cannot be read
    // when their job is written again. `seq` orders the forms of one step
    // read by different threads.
    struct StepForm {
        uint64_t seq = 0;
        std::string bytes;
    };
    std::mutex _forms_lock;
    std::map<int, std::vector<StepForm>> _forms;
    // The size of each job's last record written here: its next encoding
    // starts with that much room.
    std::map<int, size_t> _sizes;
    uint64_t _form_seq = 0;  // under _forms_lock
};

// Records are objects of the context factory, keyed by a number the caller
// chooses.
class ContextQueue : public QueueFile {
  public:
    ContextQueue(const char *path, int flags, int mode, ErrorCallback cb, void *arg)
        : QueueFile(path, flags, mode, cb, arg) {}
    int storeContext(int key, Context *c);
    // fn(object) for every record that decodes (the object is fn's).
    int scanContexts(int (*fn)(Context *));
};

// Reservation copies, keyed by their reservation number (the number of
// "<host>.<n>.r"); the counter draws the numbers (getCluster).
class Reservation;
class ReservationQueue : public ContextQueue {
  public:
    using ContextQueue::ContextQueue;
    // 0 once the reservation is on disk; -1 when it cannot be written or
    // its id carries no number.
    int store(Reservation *r);
    int update(Reservation *r) { return store(r); }
    // Removes the record of the reservation: 0 or -1.
    int eliminate(Reservation *r);
    int getCluster() { return nextCounter(); }
    // A number given elsewhere (by this daemon before its spool was lost):
    // the counter will never give it, nor any below it, again.
    int setCluster(int number) { return raiseCounter(number); }
    // The number of "<host>.<n>.r" (an occurrence's suffix ignored), -1
    // when there is none.
    static int numberOf(const string &id);
};

class FairShareQueue : public ContextQueue {
  public:
    using ContextQueue::ContextQueue;
};

#endif
