// The commands' message printers.
//
//   PrinterToStdout *so = new PrinterToStdout();            // name "stdout"
//   Printer *out = new Printer(so, D_ALWAYS);                // owns `so`
//   out->catalog("corv.cat", "cvq", 0);
//   out->get_ref();
//   Printer::setDefPrinter(out);
//   ...
//   Printer::setDefPrinter(nullptr);
//   out->rel_ref();                                          // deletes it
//
// A PrinterToFile writes to one open stdio stream. It is built as
// PrinterToFile(stream, no name, 1): the name is null, and the last
// argument says whether the printer owns the stream (closes it at the end);
// the standard streams are never closed. A printer built over it writes
// each message with one write(2) on the stream's descriptor, so the
// stream's own buffer must be empty whenever a message is printed (the
// printers flush it before writing).
//
// CvPrinter is the printer class the listing commands build (flag word 1
// for standard output, 0x80000000 for standard error); it prints exactly
// as Printer does.
#ifndef CVAPI_API_CVPRINTERS_H
#define CVAPI_API_CVPRINTERS_H

#include <cstdio>

#include "cvapi/base/Printer.h"
#include "cvapi/base/cvstring.h"

class PrinterToFile : public PrinterObj {
  public:
    // `name` may be null; `owns` non-zero: the stream is closed at the end
    // (never standard input, output or error).
    PrinterToFile(FILE *stream, const char *name, int owns);
    ~PrinterToFile() override;
    int fd() const override { return _fd; }
    FILE *stream() const { return _stream; }
    const string &name() const { return _name; }
    void setName(const char *name) { _name = name; }

  private:
    FILE *_stream;
    int _fd;
    int _owns;
    string _name;
};

class PrinterToStdout : public PrinterToFile {
  public:
    PrinterToStdout() : PrinterToFile(stdout, nullptr, 1) { setName("stdout"); }
};

class PrinterToStderr : public PrinterToFile {
  public:
    PrinterToStderr() : PrinterToFile(stderr, nullptr, 1) { setName("stderr"); }
};

class CvPrinter : public Printer {
  public:
    CvPrinter(PrinterObj *out, dflags_t flags) : Printer(out, flags) {}
};

#endif
