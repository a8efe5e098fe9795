// Mesh control: bring-up, the blocking light and power operations, and the handling of every
// event the gateway delivers.
#pragma once

// Brings the mesh up once at start-up: 0 when up, 1 on any failure.
int ble_initMesh();
