#include "gateway/testing/gateway_testing.h"

#include "gateway/internal.h"

void MeshGwSockAdopt(int fd)
{
    meshGwSocket.store(fd);
}
