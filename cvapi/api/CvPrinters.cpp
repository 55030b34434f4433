/*
 * Flushes a stdio stream when a printer takes it and again when the printer ends, closing only an
 * owned, non-standard one.
 */
#include "cvapi/api/CvPrinters.h"

PrinterToFile::PrinterToFile(FILE *stream, const char *name, int owns)
    : _stream(stream), _fd(stream ? fileno(stream) : -1), _owns(owns), _name(name) {
    if (_stream) fflush(_stream);
}

PrinterToFile::~PrinterToFile() {
    if (!_stream) return;
    fflush(_stream);
    if (_owns && _stream != stdin && _stream != stdout && _stream != stderr) fclose(_stream);
}
