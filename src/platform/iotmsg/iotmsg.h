/* The IoT manager's messaging library, as the daemon calls it. On the router the platform's
 * own library is linked in place of our stand-in; only these four calls are used. */
#ifndef BLEMESHD_IOTMSG_H
#define BLEMESHD_IOTMSG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every record the library moves is this many bytes, whatever it holds: msg_recv fills that
 * much and msg_connCliAndSend sends that much. */
#define IOTMSG_RECORD_SIZE 143360u

typedef struct
{
    int fd;                    /* readable when a record waits */
    unsigned char opaque[220];
} MsgHandle;

int msg_init(MsgHandle *h);
int msg_srvInit(int endpoint, MsgHandle *h);
int msg_recv(MsgHandle *h, void *record);
int msg_connCliAndSend(int endpoint, MsgHandle *scratch, const void *record);

#ifdef __cplusplus
}
static_assert(sizeof(MsgHandle) == 224, "MsgHandle is 224 bytes");
#endif

#endif
