// Reading a job command file into keyword statements.
//
// A statement is a line whose first characters are "#", any blanks, "@",
// then the keyword, "=" and the value ("# @ class = short"); a statement
// with no "=" has an empty value ("# @ queue"). Keywords are taken in any
// case. A statement line that ends with "\" continues on the next line,
// whose leading "#" and "@" (with the blanks around them) are dropped.
// Every other line that begins with "#" is a comment; the remaining lines
// are the job's script, which the reader leaves alone.
#ifndef CVAPI_JCF_JCFREADER_H
#define CVAPI_JCF_JCFREADER_H

#include <cstdio>
#include <string>
#include <vector>

enum { JCF_FILE = 1, JCF_NQS_FILE = 2 };

struct JcfStatement {
    std::string keyword;  // lower case
    std::string value;    // blanks at both ends removed
    int line;             // first line of the statement (1-based)
    std::string written;  // the keyword as the file writes it
};

// The kind of a file: JCF_NQS_FILE when a line begins with "#@$" (an NQS
// script's option line), else JCF_FILE. The file is read from its start
// and left at its end.
int type_of_input_file(FILE *fp);

// 1 for a comment line: "#" first, and not a statement.
int ckcommentln(const char *line);
// 1 for a statement line ("#", blanks, "@").
int cv_is_statement_line(const char *line);

// The numbers of the statement lines (continuations included) that hold
// bytes outside 7-bit ASCII, from the file's start; script lines are not
// looked at. Answers how many there are.
int nls_check_file(FILE *fp, std::vector<int> *lines);

// The statements of the file, from its start, in order. 0 on success; -1
// when the file cannot be read (errno set).
int read_ravlin_file(FILE *fp, std::vector<JcfStatement> &out);

// The statements of an NQS script: every option of its "#@$" lines
// ("#@$-q short -r name"), one statement each, keyword as written without
// its "-" ("q"), value the words up to the next option. 0, or -1 when the
// file cannot be read.
int read_nqs_file(FILE *fp, std::vector<JcfStatement> &out);

// The next line of the file without its line end; null at the end. The
// text stays valid until the next call in the same thread.
const char *cv_getline(FILE *fp);

#endif
