// QELKeyExtUI: the dialog service that the token library starts with the name
// of its management channel.
#include "ServiceFrame.h"

int main(int argc, char** argv) { return ServiceMain(argc, argv); }
