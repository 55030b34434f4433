// The window of virtual spaces (rangeFirst .. rangeLast), saved at
// construction and put back at destruction, around a change of the window.
#ifndef CM_SCHED_SAVEDWINDOW_H
#define CM_SCHED_SAVEDWINDOW_H

#include "cvapi/model/VirtualSpaces.h"

class SavedWindow {
  public:
    SavedWindow() : vs(virtual_spaces()), first(vs.rangeFirst), last(vs.rangeLast) {}
    ~SavedWindow() {
        vs.rangeFirst = first;
        vs.rangeLast = last;
    }
    SavedWindow(const SavedWindow &) = delete;
    SavedWindow &operator=(const SavedWindow &) = delete;

  private:
    VirtualSpaceTable &vs;
    int first;
    int last;
};

#endif
