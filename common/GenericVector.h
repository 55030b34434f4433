// Non-template base of every vector of the system. It lets code that does not
// know a vector's element type ask its size, move its contents into another
// vector of the same type, and route it over a stream.
//
// Contract: no locks (the owner's lock guards the vector), nothing logged or
// thrown; failure is reported by result only.
#ifndef COMMON_GENERICVECTOR_H
#define COMMON_GENERICVECTOR_H

class CvStream;

class GenericVector {
  public:
    virtual ~GenericVector() {}

    // Number of elements in use.
    virtual int size() const = 0;

    // The base routes nothing and answers 1; routable vectors override it.
    virtual int route(CvStream &) { return 1; }

    // Moves this vector's contents into `target`, a vector of the same
    // element type (see SimpleVector::assign).
    virtual void assign(GenericVector *target) = 0;
};

#endif
