// UiLink<T>: one link of a UiList, and the type every list cursor points to.
// A cursor is a UiLink<T>*: null stands before the first link; otherwise it
// rests on the link whose element the last step of a walk returned.
#ifndef COMMON_UILINK_H
#define COMMON_UILINK_H

template <class T>
struct UiLink {
    UiLink *next;      // following link, null at the last link
    UiLink *previous;  // preceding link, null at the first link
    T *element;        // never freed by the list
};

#endif
