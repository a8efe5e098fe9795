// Framing, sequence numbers and the reader loop. The transmit side is serialised by one send
// mutex; the receive side belongs to the reader thread alone.
#include "gateway/gateway.h"
#include "gateway/internal.h"

#include "platform/gwcrypto/gwcrypto.h"
#include "platform/timescale.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

std::mutex meshGwSendMutex;
std::atomic<LinkLossCallback> meshGwLinkLossCallback{nullptr};
std::atomic<bool> meshGwLinkLossReported{false};

namespace
{
// Length field, sequence number, class byte and integrity code.
constexpr size_t kFrameHeaderSize = 5;
constexpr size_t kIntegrityCodeSize = 4;
constexpr size_t kMinFrameSize = kFrameHeaderSize + 1 + kIntegrityCodeSize;
// A class-12 record runs from frame offset 7 for 10 bytes.
constexpr size_t kModelStatusOffset = 7;
constexpr long kReaderBackoffMs = 1000;

std::mutex &sendMutex = meshGwSendMutex;
std::atomic<LinkLossCallback> &linkLossCallback = meshGwLinkLossCallback;
std::atomic<bool> &linkLossReported = meshGwLinkLossReported;
// Why the last step returned kReaderClosed: 0 for end of stream, else the read's errno.
// Written and read by whichever thread runs the reader steps.
std::atomic<int> readerCloseError{0};

// How far ahead of the expected number a frame may be for the reader to follow it.
constexpr uint32_t kResyncWindow = 256;

uint32_t sequenceValue(const uint8_t s[3])
{
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16;
}

// Decrypts an encrypted frame under its own sequence number when that number is at most
// kResyncWindow ahead of the expected one (24-bit, wrapping); on success the frame holds the
// plain body and the expected counter takes the frame's number.
bool meshGwResyncForward(uint8_t *frame, size_t n, uint8_t expected[3])
{
    const uint32_t ahead = (sequenceValue(frame + 2) - sequenceValue(expected)) & 0xFFFFFF;
    if (ahead == 0 || ahead > kResyncWindow)
    {
        return false;
    }
    const size_t body = n - kMinFrameSize + 1;
    uint8_t scratch[kGwReadBufferSize];
    if (!gwDecryptData(frame + kFrameHeaderSize, body, sessionContext.peer_session_key, sessionContext.peer_initvector,
                       frame + 2, scratch))
    {
        return false;
    }
    memcpy(frame + kFrameHeaderSize, scratch, body);
    memcpy(expected, frame + 2, 3);
    return true;
}

bool sessionEncrypted()
{
    return sessionContext.state.load(std::memory_order_acquire) == kSessionEncrypted;
}
} // namespace

void MeshGwIncrementSequence(uint8_t counter[3])
{
    for (int i = 0; i < 3; ++i)
    {
        if (++counter[i] != 0)
        {
            return;
        }
    }
}

int MeshGwBuildFrame(const uint8_t *message, size_t m, uint8_t *frame)
{
    if (message == nullptr || m < 2 || m > kGwMaxMessageSize)
    {
        return 0;
    }
    const size_t body = m - 2;
    memset(frame, 0, m + kGwFrameOverhead);
    meshGwPut16(frame, static_cast<uint16_t>(m + 5));
    memcpy(frame + 2, sessionContext.local_sequence, 3);
    memcpy(frame + kFrameHeaderSize, message + 2, body);
    if (sessionEncrypted())
    {
        uint8_t scratch[kGwFrameBufferSize];
        if (!gwEncryptData(frame + kFrameHeaderSize, body, sessionContext.local_session_key,
                           sessionContext.local_initvector, sessionContext.local_sequence, scratch))
        {
            printf("Could not encrypt data\n");
            fflush(stdout);
            return 0;
        }
        memcpy(frame + kFrameHeaderSize, scratch, body + kIntegrityCodeSize);
    }
    MeshGwIncrementSequence(sessionContext.local_sequence);
    return 1;
}

namespace
{
bool sendable(const uint8_t *message, size_t m)
{
    // Refuse before anything is written: a longer message would not fit the frame buffer.
    return message != nullptr && m >= 3 && m <= kGwMaxMessageSize;
}

struct SendOutcome
{
    int result;
    bool linkLost; // this send cut a frame and is the one to tell the loss
    int lostError;
};

// The caller holds sendMutex.
SendOutcome sendLocked(const uint8_t *message, size_t m)
{
    uint8_t frame[kGwFrameBufferSize];
    uint8_t sequence[sizeof(sessionContext.local_sequence)];
    memcpy(sequence, sessionContext.local_sequence, sizeof(sequence));
    if (MeshGwBuildFrame(message, m, frame) != 1)
    {
        return {kGwFailure, false, 0};
    }
    size_t written = 0;
    int err = 0;
    if (meshGwSockWriteCounted(frame, m + kGwFrameOverhead, &written, &err) == 0)
    {
        return {0, false, 0};
    }
    if (written == 0)
    {
        // The gateway never saw this number, and waits for it on every later frame: the next
        // frame takes it. Encrypted, the number is the nonce, and this frame's ciphertext was
        // made under it; using it again for other plaintext is sound only because none of
        // that ciphertext left the process (it dies with this stack frame).
        memcpy(sessionContext.local_sequence, sequence, sizeof(sequence));
        return {kGwFailure, false, 0};
    }
    // Part of the frame is on the stream: the gateway would take the next frame's bytes for
    // the rest of this one, and nothing can put the two ends back in step. The number stays
    // used (some of its ciphertext is out), and the link ends as if the gateway had gone.
    // Claimed before the shutdown, so the reader, which then meets end of stream, keeps quiet.
    const bool first = !linkLossReported.exchange(true);
    meshGwSockBreak();
    return {kGwFailure, first, err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err};
}

// After sendMutex is released: the callback may log, or end the process.
int finishSend(const SendOutcome &outcome)
{
    LinkLossCallback callback = linkLossCallback.load();
    if (outcome.linkLost && callback != nullptr)
    {
        callback(outcome.lostError);
    }
    return outcome.result;
}
} // namespace

int MeshGwSendMessage(const uint8_t *message, size_t m)
{
    if (!sendable(message, m))
    {
        return kGwFailure;
    }
    SendOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        outcome = sendLocked(message, m);
    }
    return finishSend(outcome);
}

int meshGwSendFirstEncrypted(const uint8_t *message, size_t m)
{
    if (!sendable(message, m))
    {
        return kGwFailure;
    }
    // Other threads may already be sending (a handshake that finished late): were the state
    // to turn before this lock is ours, one of their frames could go out encrypted first, and
    // the gateway takes the first encrypted frame for the verify request.
    SendOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        sessionContext.state.store(kSessionEncrypted, std::memory_order_release);
        outcome = sendLocked(message, m);
    }
    return finishSend(outcome);
}

void meshGwCopyLocalSequence(uint8_t out[3])
{
    std::lock_guard<std::mutex> lock(sendMutex);
    memcpy(out, sessionContext.local_sequence, sizeof(sessionContext.local_sequence));
}

void MeshGwPrintSecurityTestResult(const uint8_t *bytes, size_t n)
{
    if (n < 3)
    {
        return;
    }
    const uint16_t testId = meshGwGet16(bytes);
    const int status = bytes[2];
    switch (testId)
    {
    case 0:
        printf("\nUTSBSecTestHMAC1 status:%d\n", status);
        break;
    case 1:
        printf("\nUTSBSecTestSHA status:%d\n", status);
        break;
    case 2:
        printf("\nUTSBSecTestCTR status:%d\n", status);
        break;
    case 3:
        printf("\nUTSBSecTestEDCH status:%d\n", status);
        break;
    case 4:
        printf("\nUTSBSecTestSession status:%d\n", status);
        break;
    default:
        printf("\nUnknown SB Security UT Response. Event: %02x\n", testId);
        break;
    }
    fflush(stdout);
}

int MeshGwProcessFrame(uint8_t *frame, size_t n)
{
    // Nothing below may read or decrypt past the end of what was received. A frame too short
    // for its class still uses up its sequence number, so the counters stay in step.
    if (frame == nullptr || n < kFrameHeaderSize || n > kGwReadBufferSize)
    {
        return 0;
    }
    const bool complete = n >= kMinFrameSize;
    bool undecryptable = !complete;
    if (complete && sessionEncrypted())
    {
        const size_t body = n - kMinFrameSize + 1; // class byte onward, without the integrity code
        uint8_t scratch[kGwReadBufferSize];
        if (gwDecryptData(frame + kFrameHeaderSize, body, sessionContext.peer_session_key,
                          sessionContext.peer_initvector, sessionContext.peer_sequence, scratch))
        {
            memcpy(frame + kFrameHeaderSize, scratch, body);
        }
        else
        {
            undecryptable = true;
        }
    }

    uint8_t *expected = sessionContext.peer_sequence;
    if (memcmp(frame + 2, expected, 3) != 0)
    {
        printf("\nSequence mismatch, Expect-%02x%02x%02x, Got-%02x%02x%02x\n", expected[2], expected[1], expected[0],
               frame[4], frame[3], frame[2]);
        fflush(stdout);
        // A gateway whose counter has moved on never sends the number we wait for again, and
        // nothing reconnects: waiting for it would leave the link deaf for good. A frame a little
        // ahead that authenticates under its own number can only come from the gateway, so we
        // follow its counter. Frames behind (replays) and plain frames stay dropped.
        if (!complete || !sessionEncrypted() || !meshGwResyncForward(frame, n, expected))
        {
            return 0;
        }
        undecryptable = false;
    }
    MeshGwIncrementSequence(expected);
    if (undecryptable)
    {
        return 0;
    }

    const size_t end = n - kIntegrityCodeSize; // the message ends where the integrity code starts
    switch (frame[kFrameHeaderSize])
    {
    case kClassCore:
        return meshGwDispatchCoreEvent(frame, end);
    case kClassSecurityTest:
        if (end < kModelStatusOffset + 3)
        {
            return 0;
        }
        MeshGwPrintSecurityTestResult(frame + kModelStatusOffset, end - kModelStatusOffset);
        return 1;
    case kClassModelMessage:
        MeshGwDecodeModelMessage(frame + kFrameHeaderSize, end - kFrameHeaderSize);
        return 1;
    case kClassModelStatus:
        if (end < kModelStatusOffset + sizeof(ModelStatusRecord))
        {
            return 0;
        }
        MeshGwDispatchModelStatus(frame + kModelStatusOffset, n - kModelStatusOffset);
        return 1;
    default:
        return 0;
    }
}

namespace
{
// A read of the reader step that failed for another reason than the receive time-out (the
// reader's idle tick every few seconds, not worth a line): printed here, for either read.
bool readFailed(int got, int err)
{
    if (got >= 0 || err == EAGAIN || err == EWOULDBLOCK)
    {
        return false;
    }
    printf("ERROR reading from socket\n");
    fflush(stdout);
    return true;
}
} // namespace

ReaderStepResult MeshGwReaderStep(uint8_t buffer[kGwReadBufferSize])
{
    int err = 0;
    int got = meshGwSockReadErrno(buffer, 2, &err);
    if (got != 2)
    {
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK))
        {
            return kReaderTimeout;
        }
        readerCloseError.store(readFailed(got, err) ? err : 0);
        return got == 1 ? kReaderSkipped : kReaderClosed;
    }
    const size_t length = meshGwGet16(buffer);
    // The bytes of an oversized frame stay on the stream: the next two are taken as a length.
    if (length > kGwMaxFrameLength)
    {
        return kReaderSkipped;
    }
    got = meshGwSockReadErrno(buffer + 2, length, &err);
    if (got == 0 && length != 0)
    {
        readerCloseError.store(0);
        return kReaderClosed;
    }
    if (readFailed(got, err))
    {
        readerCloseError.store(err);
        return kReaderClosed;
    }
    if (got != static_cast<int>(length))
    {
        return kReaderSkipped;
    }
    return MeshGwProcessFrame(buffer, length + 2) == 1 ? kReaderDispatched : kReaderRejected;
}

void MeshGwRegisterLinkLossCallback(LinkLossCallback callback)
{
    linkLossCallback.store(callback);
}

void *MeshGwSocketReaderThread(void *)
{
    uint8_t buffer[kGwReadBufferSize];
    for (;;)
    {
        // A closed gateway answers every read at once; pause so it costs no CPU. The link is
        // never reopened from here.
        if (MeshGwReaderStep(buffer) == kReaderClosed)
        {
            // A socket bring-up closed on purpose reads as closed too; that is no loss. The
            // loss is told once: the retries after it, and a link a sender ended, say nothing new.
            LinkLossCallback callback = linkLossCallback.load();
            if (MeshGwSockFd() >= 0 && callback != nullptr && !linkLossReported.exchange(true))
            {
                callback(readerCloseError.load());
            }
            ble_sleepMs(kReaderBackoffMs);
        }
    }
    return nullptr;
}
