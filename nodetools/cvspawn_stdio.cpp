// cvspawn.stdio: cvspawn whose task has the connection as its standard
// input, output and error (see cvspawn.cpp).
#define CVSPAWN_STDIO 1
#include "cvspawn.cpp"
