#include "core/core.h"

int main(int argc, char **argv)
{
    return ble_main(argc, argv);
}
