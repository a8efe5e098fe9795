// How the daemon asks the C library to hold its heap small. A request may make the worker
// build and drop a megabyte of small JSON objects; without these the freed memory stays with
// the process for good. Only calls the field C library offers are made: the rest compile to
// nothing there.
#pragma once

#include <cstddef>

// Once at start-up, before any other thread exists: one heap for every thread rather than an
// arena per thread (each keeping what its thread freed), large buffers (records, payload
// texts) mapped on their own so that freeing them returns them, and the heap's top given back
// once it is this large.
void ble_memoryLimitArenas();

// After a unit of work over textBytes of JSON text (what it read and wrote): notes it, and only
// every so many units looks at the heap as ble_memoryTrimIdle does. For the end of every
// request, on the one thread that serves them.
void ble_memoryTrimAfter(size_t textBytes);

// Whether a unit of work ran since the heap was last looked at: the caller then calls
// ble_memoryTrimIdle once its work pauses.
bool ble_memoryTrimDue();

// Hands the free pages back to the system when a unit since the last look was over a large
// text or the heap gained more free memory since the last trim than is worth keeping for the
// next unit; otherwise nothing but the look, and no system call. On the same thread.
void ble_memoryTrimIdle();

// Clears a copy of a secret (key, pass phrase, session block). A plain memset of a buffer that
// dies next may be dropped by the compiler, and explicit_bzero is not in every router C
// library; stores through a volatile pointer stay.
inline void ble_secureWipe(void *buffer, size_t size)
{
    volatile unsigned char *p = static_cast<volatile unsigned char *>(buffer);
    while (size-- != 0)
    {
        *p++ = 0;
    }
}

// Zeroes the n bytes at p and hands the whole pages among them back to the system, so a large
// buffer that waits empty costs no memory until it is written again. p must be private
// anonymous memory (the heap, a mapping of its own, a zero-initialised global), where a page
// handed back reads as zeros when next touched.
void ble_memoryZeroAndRelease(void *p, size_t n);
