// cvfavoruser: favours every step of the users (or with -u withdraws the favour) in the central
// manager's order; administrators only.
#include "commands/lib/FavorFamily.h"

int main(int argc, char **argv) { favor_main(FAVOR_USER, argc, argv); }
