#include "Tavi_Ruved/testsupport/ControllerRig.h"

#include "moc_ControllerRig.cpp"
