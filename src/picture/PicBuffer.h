// In-memory cache of recently written pictures: a byte ring holding picture and addition bytes
// back to back, the URLs in insertion order and an index from URL to where the bytes are.
// Recently written pictures are served from memory; every read copies into the caller's
// buffers so that the ring can be overwritten afterwards.
//
// Lock: one mutex guards the ring's positions, the order and the index; it is a leaf. A
// picture's bytes are copied into and out of the ring without it: into a region taken for them
// under the lock (the entry is found by no reader until its copy is done), and out of an entry
// held under the lock for the read. No eviction passes over an entry being copied in or out, so
// that cameras writing pictures wait neither for each other's copies nor for downloads.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "platform/zul.h"

// A byte ring. Writing more than is free overwrites the oldest bytes.
class CycleBuffer {
public:
    CycleBuffer() = default;
    ~CycleBuffer();
    CycleBuffer(const CycleBuffer&) = delete;
    CycleBuffer& operator=(const CycleBuffer&) = delete;

    // Grows the ring to n bytes, keeping the used bytes (moved to the start); a smaller or equal
    // size changes nothing. False when memory is short.
    bool Resize(uint32_t n);
    // Writes n <= capacity bytes at the write position; false when n exceeds the capacity.
    bool Write(const uint8_t* data, uint32_t n);
    // Takes the n bytes at the write position for a later CopyIn, as Write would fill them;
    // the caller has made room (n <= capacity - used). Returns their position.
    uint32_t Take(uint32_t n);
    // Copies n bytes to ring position pos, wrapping at the end; changes no position.
    void CopyIn(uint32_t pos, const uint8_t* data, uint32_t n);
    // Copies n bytes from ring position pos, wrapping at the end; checks nothing.
    void CopyOut(uint32_t pos, uint8_t* out, uint32_t n) const;
    // True when pos lies in the used region.
    bool InUsedRegion(uint32_t pos) const;
    // Copies min(n, used) bytes from ring position pos (which must lie in the used region)
    // into out; returns the count, or 0.
    uint32_t Read(uint32_t pos, uint8_t* out, uint32_t n) const;
    // Moves the read position over n bytes (used decreases, not below 0).
    void Skip(uint32_t n);
    void Clear() { m_uRead = m_uWrite = m_uUsed = 0; }

    uint32_t Capacity() const { return m_uCapacity; }
    uint32_t Used() const { return m_uUsed; }
    uint32_t ReadPos() const { return m_uRead; }
    uint32_t WritePos() const { return m_uWrite; }

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_uCapacity = 0;
    uint32_t m_uRead = 0;
    uint32_t m_uWrite = 0;
    uint32_t m_uUsed = 0;
};

// A growable byte buffer for cache reads; the bytes can be handed over to a caller.
class SBuffer {
public:
    SBuffer() = default;
    ~SBuffer() { delete[] m_pData; }
    SBuffer(const SBuffer&) = delete;
    SBuffer& operator=(const SBuffer&) = delete;

    // Makes the buffer hold n bytes (0 for n <= 0); false when memory is short or the memory is
    // not the buffer's own.
    bool Reserve(int64_t n);
    uint8_t* Data() { return m_pData; }
    uint32_t Length() const { return m_uLength; }
    // Hands the bytes (allocated with new[]) to the caller; the buffer is empty afterwards.
    uint8_t* Detach();

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_uCapacity = 0;
    uint32_t m_uLength = 0;
    bool m_bExternal = false;
};

class CPicBuffer {
public:
    static constexpr uint32_t MIN_CAPACITY = 10485760;  // 10 MiB

    CPicBuffer();
    CPicBuffer(const CPicBuffer&) = delete;
    CPicBuffer& operator=(const CPicBuffer&) = delete;

    // Grows the ring to megabytes MiB, never below 10 MiB.
    bool Resize(uint32_t megabytes);
    // Stores a picture under its URL. True when stored or already present; false when it is
    // larger than the ring (or memory is short).
    bool Insert(const std::string& url, uint32_t picType, int64_t picTime, const uint8_t* pic, uint32_t picLen,
                const uint8_t* addition, uint32_t additionLen);
    // Copies a cached picture out; false when the URL is not cached.
    bool Find(const std::string& url, uint32_t* picType, int64_t* picTime, SBuffer* pic, SBuffer* addition);

    uint64_t Capacity();
    size_t EntryCount();
    uint32_t UsedBytes();
    // Test seam: bytes written into the ring behind the index's back.
    void WriteRingForTest(const uint8_t* data, uint32_t n) {
        ZUL_Guard g(&m_oLock);
        m_oRing.Write(data, n);
    }
    // Test seam: called without the lock by Insert with the URL after its region is taken,
    // before its bytes are copied in (reading false), and by Find once the entry is held, before
    // its bytes are copied out (reading true). Set while no Insert or Find runs.
    void SetCopyHookForTest(void (*hook)(const std::string& url, bool reading, void* user), void* user) {
        m_fCopyHook = hook;
        m_pCopyHookUser = user;
    }

private:
    struct PIC_CACHE_ENTRY {
        uint32_t pos;
        uint32_t picLen;
        uint32_t additionLen;
        uint32_t picType;
        int64_t picTime;
        bool copying;      // its bytes are being copied in: not found, not evicted
        uint32_t readers;  // copies out of it under way: not evicted
    };

    // Drops up to five of the oldest entries, stopping at one being copied in or out; empties
    // the cache when the ring and the index disagree and no copy is under way. False when it
    // dropped nothing. Called with the lock held.
    bool Evict();
    void ResetLocked();

    CycleBuffer m_oRing;
    ZUL_Mutex m_oLock;
    std::list<std::string> m_lsOrder;
    std::map<std::string, PIC_CACHE_ENTRY> m_mIndex;
    uint32_t m_nCopying = 0;  // copies into and out of the ring under way
    void (*m_fCopyHook)(const std::string&, bool, void*) = nullptr;
    void* m_pCopyHookUser = nullptr;
};
