/*
    vrq-update: the firmware update from the command line.  See UpdateCommand.h.
*/
#include "UpdateCommand.h"

int main (int argc, char* argv[])
{
    return vrqupdate::runProcess (argc, argv);
}
