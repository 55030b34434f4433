// Stand-in of the machine's reservation operations until reservations on
// machines are built: the reservation list is the library's copy. Replace
// this file in place.
#include "cm/model/cmMachine.h"

Vector<string> *cmMachine::build_reservation_list()
{
    Vector<string> *list = new Vector<string>(0, 5);
    *list = get_reservation_list();
    return list;
}
