// The tail of a log in a mail, as CvNetProcess::tailLogIntoMail appends it
// (NetProcess.h), with the name the two framing lines give the log (`label`;
// null: its path) and the text of the closing line (`end`, a format taking
// the count and that name; null: the default).
#ifndef CVAPI_PROCESS_LOGTAIL_H
#define CVAPI_PROCESS_LOGTAIL_H

class Mailer;

int cv_tail_log_into_mail(Mailer &mail, int lines, const char *path, const char *label, const char *end);

#endif
