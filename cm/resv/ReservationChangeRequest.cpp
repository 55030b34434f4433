// TEMPORARY until the request record is on main.
#include "cm/resv/ReservationCmd.h"
int ChangeReservationInboundTransaction::receiveRequestfromAPI() { return -1; }
