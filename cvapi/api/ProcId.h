// PROC_ID: a job or step identifier as the commands take it.
//
// Text form: [host.]job[.step], the numbers in decimal. The identifier ends
// in one or two numbers: with two, the last is the step number; with one,
// the identifier names a whole job (step number -1). Everything before them
// is the host; without a host the local machine's name is taken
// (cv_local_hostname). So "12" and "12.0" name job 12 (and its step 0) of
// the local machine, "node1.12" and "node1.12.0" those of node1. A host
// whose last label is a number: "10.0.0.1.12" is job 12 of 10.0.0.1 (five
// numbers are an IPv4 address and a job), "10.0.0.1.12.0" its step 0; and
// "rack.3.12" is job 12 of "rack.3" when that is the name of a machine
// stanza and "rack" is not (else step 12 of job 3 of "rack").
//
// Refused (ConvertToProcId answers null): null or empty text, an empty
// component ("node1..12", ".12", "12."), a text that does not end in a
// number, a job number of 0 or one that overflows an int, a host of 256
// characters or more.
#ifndef CVAPI_API_PROCID_H
#define CVAPI_API_PROCID_H

struct PROC_ID {
    int cluster;  // job number; 0 ends an array of identifiers
    int proc;     // step number; -1 names the whole job
    char *host;   // host name (new[]), owned by whoever holds the record
};

// Converts one identifier. Answers a record of the calling thread that the
// next call overwrites; its host is a fresh heap copy (new[]) that the caller
// takes over (and frees with delete[]). Null when the text is refused.
PROC_ID *ConvertToProcId(const char *text);

#endif
