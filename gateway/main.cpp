// main.cpp: the entry point of quillan; everything it does lives in startup.cpp.
#include "quillan.h"

int main(int argc, char **argv)
{
    TarvelMain(argc, argv);
}
