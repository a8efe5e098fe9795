#include "mesh/mesh.h"

// Filled in with the gateway bring-up; until then the mesh comes up at once.
int ble_initMesh() { return 0; }
