// The process: everything it does, from the single-instance hand-off to its end, is in
// runAppAndEnd, which the tests of the app's end run too.

#include "Tavi_Ruved/app/AppMain.h"

int main(int argc, char *argv[])
{
    tavi::runAppAndEnd(argc, argv);
}
